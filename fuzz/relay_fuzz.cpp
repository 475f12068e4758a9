// Fuzzes what the relay link reads from the relay server: the response head of
// the client handshake, then the frame stream handled by the receive loop (pings,
// action messages, close, oversized frames), over an in-memory connection that
// hands the bytes out in chunks of a size the input chooses.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "relay/relay_client.h"
#include "ws/ws_codec.h"

namespace {

class FuzzConnection final : public tavrin::Connection {
 public:
  FuzzConnection(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  bool send_all(const void* data, size_t n) override {
    sent.append(static_cast<const char*>(data), n);
    return true;
  }
  void close() override { closed_ = true; }
  bool closed() const override { return closed_; }
  std::string sent;

 protected:
  ssize_t recv_raw(void* buf, size_t n) override {
    if (closed_) return -1;
    size_t k = std::min({n, chunk_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0, chunk_;
  bool closed_ = false;
};

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Everything the loop writes must be whole masked pong frames, and at most
// one close frame, the last.
void check_pongs(const std::string& s) {
  size_t p = 0;
  bool closed = false;
  while (p < s.size()) {
    require(!closed);
    require(s.size() - p >= 6);
    closed = static_cast<uint8_t>(s[p]) == 0x88;
    require(closed || static_cast<uint8_t>(s[p]) == 0x8A);
    uint8_t b1 = static_cast<uint8_t>(s[p + 1]);
    require(b1 & 0x80);
    uint64_t len = b1 & 0x7f;
    size_t head = len == 126 ? 4 : len == 127 ? 10 : 2;
    require(s.size() - p >= head + 4);
    if (len == 126) {
      len = (uint64_t(uint8_t(s[p + 2])) << 8) | uint8_t(s[p + 3]);
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(s[p + 2 + i]);
    }
    require(s.size() - p - head - 4 >= len);
    p += head + 4 + len;
  }
  require(p == s.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = (data[0] & 0x3f) + 1;
  FuzzConnection c(data + 1, size - 1, chunk);
  // The accept value depends on a fresh random key, so an input cannot get it
  // right: the frame stream after any 101 head is read all the same, and the
  // checks of the head itself are fuzzed by reaching them.
  // The top bit of the first byte: the link offered compression and reads as if it were agreed.
  const bool compressed = (data[0] & 0x80) != 0;
  tavrin::WsClientHandshake hs;
  try {
    hs = tavrin::ws_client_handshake_checked(c, "relay.example", "/relay/upstream/room?tok=t", 4096, compressed);
  } catch (const std::exception&) {
    return 0;
  }
  if (hs.refused) return 0;
  require(!hs.ok && !hs.error.empty());
  c.sent.clear();
  tavrin::Mutex send_lock;
  std::string end = tavrin::relay_receive_loop(
      c, send_lock, 1 << 16,
      [](const tavrin::json& action, const tavrin::json& msg) {
        require(msg.is_object());
        require(msg.contains("action") && msg["action"] == action);
        require(!(action.is_string() && action.get<std::string>() == "ping"));
        require(!action.is_null() && action != false && action != 0 && action != "" && !(action.is_structured() && action.empty()));
      },
      [] { return true; }, compressed);
  require(end == "connexion relais perdue" || end == "relais a fermé la connexion" ||
          end.rfind("trame du relais ", 0) == 0 || end.rfind("texte du relais non UTF-8", 0) == 0);
  check_pongs(c.sent);
  return 0;
}
