// HTTP/1.1 request handling: one Handler per accepted connection.
//
// The Handler reads requests one after another from its connection, splits
// the target, checks the Host, and dispatches through the route set it was
// given (the routes stand above this folder; the program's assembly hands their
// set to each connection). Routes receive the Handler (to write their answer through it, or to
// take the connection over, as the event stream and WebSocket do) and the
// parsed Request. A Handler is used by its connection's thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/service.h"
#include "util/json_text.h"
#include "wire/request.h"

namespace tavrin {

class TcpConnection;
class RequestReader;


class Handler;

// What a Handler dispatches to: the route table's entry points for each
// method, and the body bound of each POST path.
struct RouteSet {
  void (*get)(Handler& h, const Request& req);
  void (*post)(Handler& h, const Request& req);
  void (*del)(Handler& h, const Request& req);
  void (*options)(Handler& h, const Request& req);
  // The largest body a POST to `path` may carry; `fallback` is the reader's.
  size_t (*body_limit)(const std::string& path, size_t fallback);
};

class Handler {
 public:
  Handler(Service& svc, const RouteSet& routes, std::shared_ptr<TcpConnection> conn);

  // Serves the connection until it closes. Never throws.
  void run();

  Service& svc;
  const RouteSet& routes;
  std::shared_ptr<TcpConnection> conn;

  // "HTTP/1.1 <code> <reason>\r\nServer: ...\r\nDate: ...\r\n" (no blank line).
  std::string status_head(int code) const;
  // The cross-origin and security headers, in their fixed order.
  void cors(const Request& req, Headers& out) const;
  // A complete response: status head, the headers given, Content-Length unless
  // with_length is false, the blank line and the body, in one write.
  void send(int code, const Headers& headers, std::string_view body, bool with_length = true);
  // 200 with cors, Content-Type "application/json", Content-Length, the bytes.
  void json_response(const Request& req, std::string_view bytes);
  // Status line, Server, Date, Content-Length 0, nothing else.
  void empty(int code);
  // 200 page from BASE, or 404.
  void html(const Request& req, const std::string& name);

  // A route sets this to end the connection after its answer.
  bool close_after = false;
  // The request is a HEAD: answers are written as for GET, without their body.
  bool head_request = false;
  // A route that takes the connection over (event stream, WebSocket) calls
  // this: no further request is read, the connection is closed when the route
  // returns, and bytes the peer sent after the request head (a first WebSocket
  // frame in the same segment) become the connection's pending input.
  void take_over();
  bool taken_over = false;

 private:
  RequestReader* reader_ = nullptr;
  // An HTTP/1.0 request asked to keep the connection: answers say so.
  bool keep_alive_echo_ = false;
  // Serves one request whose head has been read; false ends the connection.
  bool serve_one(RequestReader& reader, Request& req);
  // Answers a request whose body cannot be taken (400, 413, 501) and ends the
  // connection; false.
  bool refuse_framing(int code, const char* message);
  // After an answer that announced "close" while request bytes may still be
  // unread: stop sending and drain the peer's input for a bounded time, so the
  // peer reads the answer instead of a reset.
  void linger_close();
};

// Entry point of a connection thread.
void handle_connection(Service& svc, const RouteSet& routes, std::shared_ptr<TcpConnection> conn);

}  // namespace tavrin
