// Stand-in until the WebSocket sessions exist: no connection ever seen.
#include "live/ws_registry.h"
#include "live/ws_service.h"

namespace tavrin {

json ws_connection_status(Service&) {
  json r = json::object();
  for (const char* c : {"local", "lan", "tunnel"}) r[c] = json{{"connected", false}, {"lastSeenAgo", nullptr}};
  return r;
}

void ws_broadcast_worker(Service& svc, std::stop_token st) {
  while (svc.bcast_q.pop(st)) {
  }
}

void ws_ping_loop(Service&, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, st, [] { return false; });
}

}  // namespace tavrin
