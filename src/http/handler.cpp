/*
 * Serves one connection on its thread. The loop in run reads a head, serve_one settles the body
 * and the Host and dispatches by method, and the route writes its answer back through the same
 * Handler. close_after carries the verdict between them: serve_one sets it afresh from the
 * request, a route or a failed write may raise it, and send turns it into the Connection header,
 * so it must be settled before the answer goes out. Once a route takes the connection over, the
 * loop ends.
 */
#include "http/handler.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "http/access.h"
#include "http/core_routes.h"
#include "http/request_reader.h"
#include "platform/socket.h"
#include "util/files.h"

namespace tavrin {

namespace {

// A code outside this list still gives a well-formed status line, with "Unknown" as its phrase;
// clients act on the number.
const char* reason_phrase(int code) {
  switch (code) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// IMF-fixdate of a calendar time, cached per thread for the current second.
std::string http_date(int64_t wall_ms) {
  // One cache per thread, so no lock is needed. No millisecond value divided by 1000 reaches
  // INT64_MIN, so the first call always fills the buffer.
  thread_local int64_t cached_sec = INT64_MIN;
  thread_local char cached[40];
  // Rounds down for times before 1970 too: -1 ms gives (-1 - 999) / 1000 = -1, the last second of
  // 1969, where plain division would give 0.
  int64_t sec = wall_ms >= 0 ? wall_ms / 1000 : (wall_ms - 999) / 1000;
  if (sec != cached_sec) {
    // Spelled out because HTTP dates are in English, while strftime would follow the process
    // locale.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::snprintf(cached, sizeof cached, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = sec;
  }
  return cached;
}

bool has_header(const Headers& hs, std::string_view name) {
  for (const auto& h : hs)
    if (iequals(h.first, name)) return true;
  return false;
}

// The reader's view of a connection. While a head is being read, a read waits
// for input only until the head's deadline.
class ConnectionSource final : public ByteSource {
 public:
  explicit ConnectionSource(TcpConnection& c) : c_(c) {}
  // Bytes already in pending_input skip the wait: the socket may have nothing new to report
  // although there is input to hand over. An expired deadline returns -1, like a failed read.
  ssize_t read(void* buf, size_t n) override {
    if (deadline_ && c_.pending_input.empty() && !c_.wait_readable_until(*deadline_)) return -1;
    return c_.read(buf, n);
  }
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> d) override { deadline_ = d; }

 private:
  TcpConnection& c_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// max_body is not taken from the settings here; it keeps the default of ReaderLimits, which
// serve_one reads back as the general body bound.
ReaderLimits reader_limits(const Settings& s) {
  ReaderLimits l;
  l.max_head = s.max_request_head;
  l.head_time = s.request_head_time;
  l.body_time = s.request_body_time;
  return l;
}

}  // namespace

Handler::Handler(Service& s, std::shared_ptr<TcpConnection> c) : svc(s), conn(std::move(c)) {}

std::string Handler::status_head(int code) const {
  std::string out;
  out.reserve(96);
  out += "HTTP/1.1 ";
  out += std::to_string(code);
  out += ' ';
  out += reason_phrase(code);
  // TAVRIN_VERSION has to be a string literal, since the compiler joins it to its neighbours.
  out += "\r\nServer: Tavrin/" TAVRIN_VERSION "\r\nDate: ";
  out += http_date(svc.clock->wall_ms());
  out += "\r\n";
  return out;
}

void Handler::cors(const Request& req, Headers& out) const {
  const std::string* origin = req.header("Origin");
  // A foreign origin gets no Allow-Origin line, so a browser keeps the answer from that site's
  // scripts.
  if (origin && !origin->empty() && is_own_origin(svc, *origin))
    out.emplace_back("Access-Control-Allow-Origin", *origin);
  // Sent even when the request has no Origin, because the headers differ by Origin and a cache
  // must not reuse one answer for another.
  out.emplace_back("Vary", "Origin");
  out.emplace_back("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
  out.emplace_back("Access-Control-Allow-Headers",
                   "Content-Type,Upgrade,Connection,Sec-WebSocket-Key,Sec-WebSocket-Version");
  out.emplace_back("X-Content-Type-Options", "nosniff");
  out.emplace_back("X-Frame-Options", "SAMEORIGIN");
  out.emplace_back("Referrer-Policy", "no-referrer");
  out.emplace_back("X-XSS-Protection", "1; mode=block");
}

void Handler::send(int code, const Headers& headers, std::string_view body, bool with_length) {
  std::string out = status_head(code);
  out.reserve(out.size() + 512 + body.size());
  for (const auto& [k, v] : headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (with_length) {
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  // A Connection header supplied by the caller wins. A persistent HTTP/1.1 answer gets none, as
  // staying open is the default there.
  if (!has_header(headers, "Connection")) {
    if (close_after) out += "Connection: close\r\n";
    else if (keep_alive_echo_) out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head_request) out.append(body);  // HEAD: the GET's head alone
  // A failed write leaves the peer with a partial answer at best, so serve_one must not go on to
  // another request.
  if (!conn->send_all(out.data(), out.size())) close_after = true;
}

void Handler::json_response(const Request& req, std::string_view bytes) {
  Headers hs;
  cors(req, hs);
  hs.emplace_back("Content-Type", "application/json");
  send(200, hs, bytes);
}

void Handler::empty(int code) { send(code, {}, {}); }

void Handler::html(const Request& req, const std::string& name) {
  std::optional<std::string> bytes = read_file(svc.BASE + "/" + name);
  if (!bytes) {
    empty(404);
    return;
  }
  Headers hs;
  cors(req, hs);
  hs.emplace_back("Content-Type", "text/html; charset=utf-8");
  // Written here to keep its place among the headers; send is therefore told not to add a second
  // one.
  hs.emplace_back("Content-Length", std::to_string(bytes->size()));
  hs.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate");
  hs.emplace_back("Pragma", "no-cache");
  send(200, hs, *bytes, false);
}

void Handler::take_over() {
  taken_over = true;
  // The reader's leftover bytes arrived before those still pending, so they go in front: "ab" in
  // the reader and "cd" pending become "abcd". reader_ is null until run has set it.
  if (reader_) conn->pending_input = reader_->take_unread() + conn->pending_input;
}

// Closing a TCP socket with unread input can send a reset that destroys the answer before the peer
// reads it. The drain stops at end of input, at a 500 ms silence, after 1 MiB or after 2 seconds;
// the clock is checked before a read, so the last one can stretch the total to about 2.5 seconds.
void Handler::linger_close() {
  conn->shutdown_write();
  conn->set_recv_timeout(std::chrono::milliseconds(500));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t drained = 0;
  char buf[16 * 1024];
  while (drained < (1u << 20) && std::chrono::steady_clock::now() < until) {
    ssize_t n = conn->read(buf, sizeof buf);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

// Always returns false so that serve_one can pass the result straight on to run.
bool Handler::refuse_framing(int code, const char* message) {
  close_after = true;
  keep_alive_echo_ = false;
  send(code, {{"Content-Type", "text/plain; charset=utf-8"}}, message);
  // What the peer sent next cannot be told from the rest of its body.
  linger_close();
  return false;
}

// The body is consumed before the Host check and the route, so even a 403 leaves a kept connection
// at the start of the next request.
bool Handler::serve_one(RequestReader& reader, Request& req) {
  head_request = req.method == "HEAD";
  const bool get = req.method == "GET" || head_request, post = req.method == "POST",
             options = req.method == "OPTIONS", del = req.method == "DELETE";
  close_after = !wants_keep_alive(req);
  // HTTP/1.0 closes by default, so a client that asked to stay connected has to be told that it
  // was granted.
  keep_alive_echo_ = !close_after && req.version == "HTTP/1.0";
  // Refused before its body is framed, so the unread rest cannot be told from a next request and
  // the connection ends.
  if (!get && !post && !options && !del) {
    close_after = true;
    send(501, {{"Content-Type", "text/plain; charset=utf-8"}}, "method not implemented\n");
    linger_close();
    return false;
  }

  // The body, delimited as HTTP/1.1 frames it. A body that cannot be framed
  // ends the connection (its bytes would otherwise be read as requests); one
  // over the route's bound is refused before a byte of it is read.
  const size_t cap = post ? body_limit(req.path, reader.limits().max_body) : reader.limits().max_body;
  const BodyFraming framing = body_framing(req);
  if (framing.kind == BodyFraming::Bad) return refuse_framing(400, "bad message framing\n");
  if (framing.kind == BodyFraming::Unsupported) return refuse_framing(501, "transfer coding not implemented\n");
  // A body of exactly cap bytes passes. A chunked body has no size yet, so read_chunked enforces
  // the same cap as it reads.
  if (framing.kind == BodyFraming::Length && framing.length > cap) return refuse_framing(413, "request body too large\n");
  // Framing can only add a reason to close; it never revokes the client's own wish to close.
  if (framing.close_after) close_after = true;
  if (framing.kind == BodyFraming::Chunked || (framing.kind == BodyFraming::Length && framing.length > 0)) {
    // A client that waits for leave to send its body (curl does, for bodies
    // over 1 KiB) gets it at once instead of after its own time-out.
    if (const std::string* expect = req.header("Expect");
        expect && iequals(*expect, "100-continue") && req.version == "HTTP/1.1") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!conn->send_all(kContinue.data(), kContinue.size())) return false;
    }
    if (framing.kind == BodyFraming::Chunked) {
      std::string bytes;
      switch (reader.read_chunked(cap, bytes)) {
        case RequestReader::Chunked::Ok: break;
        case RequestReader::Chunked::TooLarge: return refuse_framing(413, "request body too large\n");
        case RequestReader::Chunked::Bad: return refuse_framing(400, "bad chunked body\n");
        // Closed covers both a peer that left, who needs no answer, and a body that ran out of
        // time, which goes on to the 408 below.
        case RequestReader::Chunked::Closed:
          if (!reader.body_timed_out()) return false;
          break;
      }
      if (post) req.body_bytes = std::move(bytes);
    } else if (post) {
      req.body_bytes = reader.read_body_bytes(static_cast<size_t>(framing.length), cap);
    } else {
      // Still has to be read off, or read_head would take these bytes for the next request. The
      // cast loses nothing, as length was checked against cap.
      reader.discard(static_cast<size_t>(framing.length));  // GET and OPTIONS bodies are not used
    }
    if (post) req.body = body_object(req.body_bytes);
    // A body that does not arrive in time holds its thread no longer: the
    // request is answered 408 and the connection ends, as for a slow head.
    if (reader.body_timed_out()) {
      close_after = true;
      keep_alive_echo_ = false;
      send(408, {{"Content-Type", "text/plain; charset=utf-8"}}, "request body timed out\n");
      linger_close();
      return false;
    }
  }

  // Every route, open or not, answers only requests that name this service.
  if (!host_ok(svc, req.header("Host"))) empty(403);
  else if (get) dispatch_get(*this, req);
  else if (post) dispatch_post(*this, req);
  else if (del) dispatch_delete(*this, req);
  else dispatch_options(*this, req);

  if (taken_over) return false;
  if (close_after) return false;
  return !conn->closed();
}

void Handler::run() {
  // Turns off Nagle's delay, so small answers and events leave at once.
  conn->set_nodelay();
  ConnectionSource src(*conn);
  RequestReader reader(src, reader_limits(svc.settings));
  // Points to a local of this call, so take_over may use it only while run is active, as it is
  // when a route calls it.
  reader_ = &reader;
  // Checked between requests only: one already being served is finished first.
  while (!svc.stopping()) {
    Request req;
    req.peer = conn->peer();
    HeadResult head = reader.read_head(req);
    if (head.kind == HeadResult::Closed) return;
    if (head.kind == HeadResult::Error) {
      close_after = true;
      keep_alive_echo_ = false;
      send(head.status, {{"Content-Type", "text/plain; charset=utf-8"}}, head.message + "\n");
      linger_close();
      return;
    }
    // The route may have written part of its answer before it threw, and an error response would
    // then land in the middle of it.
    try {
      if (!serve_one(reader, req)) return;
    } catch (...) {
      // A failure inside a route: nothing further is sent on this connection.
      return;
    }
  }
}

// The outer catch covers what run does not, such as a throw while a head is read; an exception
// that left a thread's function would end the whole program.
void handle_connection(Service& svc, std::shared_ptr<TcpConnection> conn) {
  try {
    Handler h(svc, std::move(conn));
    h.run();
  } catch (...) {
  }
}

}  // namespace tavrin
