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

// Joins fragments into messages and checks the frames' rules. Feed it every
// frame of one connection in order. Without compression agreed, any reserved
// bit fails the connection (1002); with it, RSV1 marks a compressed message
// on its first data frame only (on a continuation or a control frame, 1002),
// and the message is inflated within the same bound (past it 1009, data that
// does not inflate 1007). RSV2 and RSV3 always fail.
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
  // Compressed messages (permessage-deflate) were agreed for this connection.
  void allow_compressed(bool on) { compressed_ok_ = on; }
  // `require_mask`: frames from a client must be masked.
  Out on_frame(Frame&& f, bool require_mask);

 private:
  Out fail(int code);
  Out message(int opcode, std::string&& data, bool compressed);
  size_t max_;
  bool compressed_ok_ = false;
  bool in_message_ = false;
  bool compressed_ = false;  // the message in progress is compressed
  int opcode_ = 0;
  std::string buf_;
};

// The node's 101 answer to a WebSocket upgrade: `key` is the request's
// Sec-WebSocket-Key, `offers` every Sec-WebSocket-Extensions value the request
// carried, joined with ",". Compressed messages are agreed when offered in a
// form the node can keep to, with no context carried either way (so one
// compression of a snapshot serves every window of the same window size);
// `deflate_bits` is then the window of the node's compressor, else 0.
std::string upgrade_answer(std::string_view key, std::string_view offers, int& deflate_bits);

// A close frame's payload: the code in network order and a short reason.
std::string close_payload(int code, std::string_view reason = {});

}  // namespace tavrin::relaynode
