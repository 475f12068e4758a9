// Snapshots up the relay link: the send worker (thread "relay-send") takes
// each published snapshot from relay_q and writes it as one masked text frame
// (compressed when the relay agreed to it) while the link is active.
#include <memory>

#include "platform/socket.h"
#include "relay/relay_client.h"
#include "ws/ws_codec.h"
#include "ws/ws_deflate.h"

namespace tavrin {

void RelayClient::send_state(const std::string& data) {
  std::shared_ptr<Connection> c;
  bool compressed;
  {
    MutexLock g(mu_);
    if (status_ != RelayStatus::Active || !sock_) return;
    c = sock_;
    compressed = sock_compressed_;
  }
  if (compressed && data.size() >= PMD_MIN_SIZE) {
    // Compressed before the send lock is taken: a pong never waits for it.
    const std::string z = pmd_deflate(data);
    MutexLock s(send_lock_);
    ws_send_compressed_frame_masked(*c, WS_TEXT, z);
    return;
  }
  MutexLock s(send_lock_);
  ws_send_frame_masked(*c, WS_TEXT, data);
}

void relay_send_worker(BoundedQueue<std::shared_ptr<const std::string>>& relay_q, RelayClient& link,
                       std::stop_token st) {
  while (auto payload = relay_q.pop(st)) {
    try {
      if (*payload) link.send_state(**payload);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace tavrin
