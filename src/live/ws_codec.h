// The WebSocket codec: one frame reader, two frame writers and the client's
// opening handshake, over any Connection (plain TCP for pages, TLS for the
// relay). The server's side of the handshake belongs to the page sessions.
// Stateless; any number of connections from any threads. Writers do not
// serialise themselves: callers hold the connection's write lock per frame.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace tavrin {

inline constexpr const char* WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Frame opcodes.
inline constexpr int WS_TEXT = 1;
inline constexpr int WS_BINARY = 2;
inline constexpr int WS_CLOSE = 8;
inline constexpr int WS_PING = 9;
inline constexpr int WS_PONG = 10;

struct WsReadResult {
  enum Kind { Frame, Closed, TooLarge } kind = Closed;
  int opcode = 0;
  std::string payload;  // unmasked
};

// Reads one whole frame. A payload longer than max_payload, or a control frame
// (opcode 8 and above) longer than 125 bytes, is never collected: the result
// is TooLarge. A close, reset or failure mid-frame gives Closed.
WsReadResult ws_recv_frame(Connection& c, size_t max_payload);

// Header and payload of one unmasked FIN frame, exactly what ws_send_frame writes.
std::string ws_encode_frame(int opcode, std::string_view payload);
// One send-all of an unmasked / masked (fresh random key) frame; failures swallowed.
void ws_send_frame(Connection& c, int opcode, std::string_view payload = {});
void ws_send_frame_masked(Connection& c, int opcode, std::string_view payload = {});

// Base64(SHA-1(key + WS_GUID)).
std::string ws_accept_value(std::string_view key);
// Client side. True when the answer starts "HTTP/1.1 101" or "HTTP/1.0 101";
// false when the peer closes before the end of the head, answers another status,
// or sends a head longer than max_head. Bytes after the head become the
// connection's pending input. Connection failures throw std::runtime_error
// carrying the connection's error text.
bool ws_client_handshake(Connection& c, const std::string& host, const std::string& path, size_t max_head = 64 * 1024);

}  // namespace tavrin
