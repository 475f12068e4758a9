// The WebSocket codec: one frame reader, two frame writers and the client's
// opening handshake, over any Connection (plain TCP for pages, TLS for the
// relay). The server's side of the handshake belongs to the page sessions.
// Stateless; any number of connections from any threads. Writers do not
// serialise themselves: callers hold the connection's write lock per frame.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "util/text.h"

namespace tavrin {

inline constexpr const char* WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Frame opcodes.
inline constexpr int WS_TEXT = 1;
inline constexpr int WS_BINARY = 2;
inline constexpr int WS_CLOSE = 8;
inline constexpr int WS_PING = 9;
inline constexpr int WS_PONG = 10;

// Close codes this side sends.
inline constexpr int WS_CLOSE_NORMAL = 1000;
inline constexpr int WS_CLOSE_GOING_AWAY = 1001;     // the service stops
inline constexpr int WS_CLOSE_PROTOCOL = 1002;       // a frame against the protocol's rules
inline constexpr int WS_CLOSE_INVALID_DATA = 1007;   // text that is not UTF-8
inline constexpr int WS_CLOSE_POLICY = 1008;         // silent past the limit, or not reading
inline constexpr int WS_CLOSE_TOO_BIG = 1009;        // a message over the bound
inline constexpr int WS_CLOSE_INTERNAL = 1011;       // a failure on this side

struct WsReadResult {
  enum Kind { Frame, Closed, TooLarge } kind = Closed;
  int opcode = 0;
  std::string payload;  // unmasked
  bool fin = true;      // the frame's FIN bit
  int rsv = 0;          // RSV1..RSV3 as bits 2..0
  bool masked = false;  // the frame came with a mask key
};

// Reads one whole frame. A payload longer than max_payload, or a control frame
// (opcode 8 and above) longer than 125 bytes, is never collected: the result
// is TooLarge. A close, reset or failure mid-frame gives Closed.
WsReadResult ws_recv_frame(Connection& c, size_t max_payload);

// Header and payload of one unmasked FIN frame, exactly what ws_send_frame writes.
std::string ws_encode_frame(int opcode, std::string_view payload);
// The same frame with RSV1 set: `compressed` is a message compressed as the
// permessage-deflate extension does (pmd_deflate).
std::string ws_encode_compressed_frame(int opcode, std::string_view compressed);
// A data message for a peer that did or did not agree to compression: a
// compressed frame when compression is agreed (window bits != 0) and the
// message is long enough to gain, a plain one otherwise.
std::string ws_encode_message(int opcode, std::string_view payload, int window_bits);
// One send-all of an unmasked / masked (fresh random key) frame; failures swallowed.
void ws_send_frame(Connection& c, int opcode, std::string_view payload = {});
void ws_send_frame_masked(Connection& c, int opcode, std::string_view payload = {});
// The masked frame with RSV1 set: `compressed` is a message compressed as
// the permessage-deflate extension does (pmd_deflate).
void ws_send_compressed_frame_masked(Connection& c, int opcode, std::string_view compressed);

// One text message's frames for every peer: the plain frame, and the
// compressed frame for each window size some peer agreed to, each made once,
// on its first ask, and shared by every peer it suits (a message too short to
// gain is plain for all).
class MessageFrames {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  MessageFrames() = default;
  explicit MessageFrames(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  void clear() { *this = MessageFrames(); }
  // The frame for a peer that agreed to compression with a window of
  // `window_bits` (9 to 15), or did not (0); made now if not yet. One thread.
  const Bytes& frame(int window_bits);
  // The frame `frame` made earlier for that peer: once the frames of every
  // peer are made, any number of threads may read them.
  const Bytes& made(int window_bits) const { return frames_[slot(window_bits)]; }

 private:
  int slot(int window_bits) const;
  std::string text_;
  std::array<Bytes, 16> frames_;  // [0]: plain; [9..15]: compressed with that window
};

// Whose frames a message reader reads: a client's must be masked, a server's
// must not be.
enum class WsPeer { Client, Server };

// One message as a WebSocket endpoint must take it in: a whole data message
// (its fragments joined), a control frame (which may come between fragments),
// the end of the stream, or a broken rule with the close code to fail the
// connection with.
struct WsMessage {
  enum Kind { Data, Control, Closed, Fail } kind = Closed;
  int opcode = 0;          // Data: 1 or 2 (the first fragment's); Control: 8, 9 or 10
  std::string payload;     // Data: the whole message; Control: the frame's payload
  int code = 0;            // Fail: the close code to send
  std::string why;         // Fail: the rule broken, for logs
};

// Reads messages from one connection, frame by frame, with every rule a
// receiving endpoint checks: no RSV bit, except RSV1 on the first frame of a
// compressed message once compression is agreed (then inflated within the
// same bound, 1009 past it, 1007 for data that does not inflate), no
// reserved opcode, control frames whole and at most 125 bytes, the masking
// the peer's side owes, continuations only inside a fragmented message and
// no new data frame inside one (all 1002); a message of at most max_message
// bytes over all its fragments (1009, decided from the frame header before
// its payload is read); text that is UTF-8 across fragments, checked as the
// bytes arrive so a bad byte fails at once (1007). The reader holds the state
// of a message in progress; one reader per connection, used by its one
// reading thread. A close, reset or failure mid-frame gives Closed.
class WsMessageReader {
 public:
  WsMessageReader(Connection& c, WsPeer peer, size_t max_message);
  WsMessage next();
  // permessage-deflate is agreed for this connection: a message whose first
  // frame has RSV1 set arrives compressed.
  void allow_compressed(bool on) { compressed_ok_ = on; }

 private:
  WsMessage fail(int code, std::string why);
  Connection& c_;
  WsPeer peer_;
  size_t max_;
  bool compressed_ok_ = false;
  bool compressed_ = false;  // the message in progress is compressed
  bool in_message_ = false;  // a fragmented message has begun
  int message_opcode_ = 0;
  std::string message_;
  Utf8Stream utf8_;  // the text message's check, carried over its fragments
};

// True for a code a close frame may carry: 1000-1003, 1007-1011, 3000-4999.
bool ws_close_code_valid(int code);
// The payload of a close frame: the code in two bytes, then the reason.
std::string ws_close_payload(int code, std::string_view reason = {});
// The payload that answers a received close frame's: empty for an empty one;
// the code alone (never the reason) for a valid code with a UTF-8 reason;
// 1002 for a one-byte payload, an invalid code or a reason that is not UTF-8.
std::string ws_close_reply(std::string_view received);

// Base64(SHA-1(key + WS_GUID)).
std::string ws_accept_value(std::string_view key);
// Client side: ws_client_handshake_checked(...).ok (below).
bool ws_client_handshake(Connection& c, const std::string& host, const std::string& path, size_t max_head = 64 * 1024);

// The client handshake with the server's answer checked as a client must:
// status 101, "Upgrade: websocket", a Connection header with the token
// "upgrade", Sec-WebSocket-Accept computed from the key sent, and no
// subprotocol (none is offered). With `offer_compression`, the request offers
// compressed messages (PMD_CLIENT_OFFER) and the answer may agree to them
// (pmd_client_accepts: an answer this side cannot keep to is an error);
// without it, any extension in the answer is one. refused: the answer was not
// 101 (or the peer closed before its head ended); error names what else was
// wrong. Bytes after the head become pending input. Connection failures throw
// std::runtime_error carrying the connection's error text.
struct WsClientHandshake {
  bool ok = false;
  bool refused = false;
  bool compressed = false;  // ok, and compressed messages were agreed
  std::string error;        // "" when ok
};
WsClientHandshake ws_client_handshake_checked(Connection& c, const std::string& host, const std::string& path,
                                              size_t max_head = 64 * 1024, bool offer_compression = false);

}  // namespace tavrin
