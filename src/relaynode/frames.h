// WebSocket frames and messages read from a byte buffer, for the relay node's
// event loop (non-blocking sockets: input arrives in pieces and is parsed when
// it is there). Pure functions and one small state machine per connection;
// no I/O, so both can be fuzzed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::relaynode {

struct Frame {
  bool fin = false;
  unsigned rsv = 0;  // the three reserved bits, 0..7
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

enum class FrameParse {
  Incomplete,  // more bytes needed
  Ok,          // one frame taken from the front of the buffer
  TooLarge,    // a payload over the limit: nothing is collected
  Bad,         // a control frame over 125 bytes or fragmented, a length with its top bit set
};

// Reads one frame from the front of `in`. On Ok, `used` is the number of bytes
// the frame took. The payload is never allocated before its bytes are there.
FrameParse parse_frame(std::string_view in, size_t max_payload, Frame& f, size_t& used);

// Close codes the node sends.
inline constexpr int CLOSE_NORMAL = 1000;
inline constexpr int CLOSE_GOING_AWAY = 1001;
inline constexpr int CLOSE_PROTOCOL = 1002;
inline constexpr int CLOSE_UNSUPPORTED = 1003;
inline constexpr int CLOSE_BAD_DATA = 1007;
inline constexpr int CLOSE_POLICY = 1008;
inline constexpr int CLOSE_TOO_BIG = 1009;

// Joins fragments into messages and checks what no extension was agreed for.
// Feed it every frame of one connection in order.
class MessageAssembler {
 public:
  enum class Event { None, Message, Ping, Pong, Close, Fail };
  struct Out {
    Event event = Event::None;
    int opcode = 0;         // Message: 1 (text) or 2 (binary)
    std::string data;       // Message, Ping, Pong: the payload; Close: its reason bytes
    int close_code = 0;     // Close: the peer's code (0 when none); Fail: the code to close with
  };
  explicit MessageAssembler(size_t max_message) : max_(max_message) {}
  // `require_mask`: frames from a client must be masked.
  Out on_frame(Frame&& f, bool require_mask);

 private:
  size_t max_;
  bool in_message_ = false;
  int opcode_ = 0;
  std::string buf_;
};

// A close frame's payload: the code in network order and a short reason.
std::string close_payload(int code, std::string_view reason = {});

}  // namespace tavrin::relaynode
