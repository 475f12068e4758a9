// Stand-in until the relay link exists: payloads are taken and dropped.
#include "relay/relay_client.h"
#include "server/service.h"

namespace tavrin {

void relay_send_worker(Service& svc, std::stop_token st) {
  while (svc.relay_q.pop(st)) {
  }
}

}  // namespace tavrin
