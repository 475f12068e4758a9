// Stand-in until the codec exists.
#include "live/ws_codec.h"

namespace tavrin {
// Touches no connection: a read reports Closed, the default kind of WsReadResult, sends drop their
// frame, the string functions return empty text and both handshakes return false.
WsReadResult ws_recv_frame(Connection&, size_t) { return {}; }
std::string ws_encode_frame(int, std::string_view) { return {}; }
void ws_send_frame(Connection&, int, std::string_view) {}
void ws_send_frame_masked(Connection&, int, std::string_view) {}
std::string ws_accept_value(std::string_view) { return {}; }
bool ws_handshake(Handler&, const Request&) { return false; }
bool ws_client_handshake(Connection&, const std::string&, const std::string&, size_t) { return false; }
}  // namespace tavrin
