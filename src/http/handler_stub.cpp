// Stand-in until the request handler exists: connections are closed at once.
#include "http/handler.h"
#include "platform/socket.h"

namespace tavrin {

void handle_connection(Service&, std::shared_ptr<TcpConnection> conn) { conn->close(); }

}  // namespace tavrin
