// The part of a connection that is the same on every system.
#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/socket.h"

namespace tavrin {

ssize_t Connection::read(void* buf, size_t n) {
  // Bytes already held go out before the socket is read, which keeps the stream in order; with 10
  // held and n = 4 this returns 4 and leaves 6.
  if (!pending_input.empty()) {
    size_t k = std::min(n, pending_input.size());
    std::memcpy(buf, pending_input.data(), k);
    pending_input.erase(0, k);
    return static_cast<ssize_t>(k);
  }
  return recv_raw(buf, n);
}

bool is_loopback_peer(std::string_view peer) {
  return peer == "127.0.0.1" || peer == "::1" || peer == "::ffff:127.0.0.1";
}

bool accept_again_after(int err, int& failures_in_a_row) {
  using std::chrono::milliseconds;
  switch (accept_retry(err)) {
    case AcceptRetry::Stop: return false;
    case AcceptRetry::AfterPause: std::this_thread::sleep_for(milliseconds(10)); break;
    case AcceptRetry::Now:
      // The first 100 immediate retries cost no delay; from the 101st each sleeps 1 ms, so a
      // lasting error cannot spin a core.
      if (++failures_in_a_row > 100) std::this_thread::sleep_for(milliseconds(1));
      break;
  }
  return true;
}

}  // namespace tavrin
