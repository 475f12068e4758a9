/*
 * Sends one HTTP or HTTPS request on a connection of its own and returns the status and a bounded
 * part of the body. http_request() checks the URL and method, connects, writes the head and body,
 * and reads until http_answer_complete() is satisfied, the stream ends or time runs out;
 * parse_http_answer() then interprets what arrived. Failures come back as a text in the answer
 * with status 0. Redirects are not followed.
 */
#include "show/http_client.h"

#include <cctype>
#include <memory>

#include "platform/socket.h"
#include "platform/tls.h"

namespace tavrin {

namespace {

// Refuses spaces and control characters, which would split the request line or a header name.
// Bytes above 0x7f pass.
bool clean_text(const std::string& s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// Spaces are fine in a header value, but a line break would begin another header line.
bool header_text_ok(const std::string& s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

bool method_ok(const std::string& m) {
  if (m.empty() || m.size() > 16) return false;
  for (unsigned char c : m)
    if (!std::isupper(c)) return false;
  return true;
}

}  // namespace

bool parse_http_url(const std::string& url, HttpUrl& out) {
  if (!clean_text(url)) return false;
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    out.tls = false;
    out.port = 80;
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    out.tls = true;
    out.port = 443;
    rest = url.substr(8);
  } else {
    return false;
  }
  const size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (out.target[0] == '?') out.target = "/" + out.target;
  // Text with an "@", such as "user:pw@host", is refused rather than taken for part of the host
  // name.
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string port_text;
  // An IPv6 address is full of colons, so it must stand in brackets for the port to be told apart.
  // The brackets are not kept in `host`.
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port_text = after.substr(1);
      if (port_text.empty()) return false;
    }
  } else {
    const size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return false;
    }
  }
  if (out.host.empty()) return false;
  if (!port_text.empty()) {
    // Five digits at most keeps the sum below within an int before the range is checked.
    if (port_text.size() > 5) return false;
    int p = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return false;
    out.port = p;
  }
  return true;
}

// Works on bytes, so each byte of a UTF-8 character is encoded separately: "é" becomes "%C3%A9".
std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Lets the reader stop as soon as the announced body is there, without waiting for the server to
// close. An answer without a length is never reported complete.
bool http_answer_complete(std::string_view got) {
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string lower;
  for (char c : got.substr(0, end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break keeps names such as "X-Content-Length" from matching; with it the
  // searched text is 17 characters long.
  const size_t cl = lower.find("\r\ncontent-length:");
  if (cl == std::string::npos) return false;  // read to the end of the stream
  size_t i = cl + 17;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
  uint64_t want = 0;
  while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])) && want < kMaxAnswerBody) want = want * 10 + (lower[i++] - '0');
  return got.size() - end - 4 >= std::min<uint64_t>(want, kMaxAnswerBody);
}

HttpAnswer parse_http_answer(std::string_view got) {
  HttpAnswer ans;
  // The shortest accepted start is 12 bytes, as in "HTTP/1.1 200": a space at index 8 and the
  // status at 9 to 11.
  if (got.size() < 12 || got.substr(0, 7) != "HTTP/1." || got[8] != ' ') {
    ans.error = got.empty() ? "no answer" : "not an HTTP answer";
    return ans;
  }
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(got[i]))) {
      ans.error = "not an HTTP answer";
      return ans;
    }
    status = status * 10 + (got[i] - '0');
  }
  if (status < 100) {
    ans.error = "not an HTTP answer";
    return ans;
  }
  ans.status = status;
  const size_t end = got.find("\r\n\r\n");
  if (end != std::string_view::npos) ans.body = std::string(got.substr(end + 4, kMaxAnswerBody));
  return ans;
}

HttpAnswer http_request(const HttpRequest& req, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  HttpAnswer ans;
  HttpUrl u;
  if (!parse_http_url(req.url, u)) {
    ans.error = "invalid URL";
    return ans;
  }
  if (!method_ok(req.method)) {
    ans.error = "invalid method";
    return ans;
  }
  const auto deadline = steady_clock::now() + limit;
  // What remains until the common deadline, so that the steps do not each get the full limit. At
  // least 1 ms, so no step is handed a zero or negative time.
  auto left = [&] {
    auto l = duration_cast<milliseconds>(deadline - steady_clock::now());
    return l.count() < 1 ? milliseconds(1) : l;
  };
  try {
    auto tcp = tcp_connect(u.host, u.port, limit);
    std::shared_ptr<Connection> conn = tcp;
    if (u.tls) {
      auto tls = std::make_shared<TlsConnection>(tcp, u.host);
      tls->handshake(left());
      tls->set_io_limit(left());
      conn = tls;
    } else {
      tcp->set_send_timeout(left());
    }
    const bool v6 = u.host.find(':') != std::string::npos;
    // Puts back the brackets that parse_http_url() removed, as the Host header needs them around
    // an IPv6 address.
    std::string host_header = v6 ? "[" + u.host + "]" : u.host;
    if (u.port != (u.tls ? 443 : 80)) host_header += ":" + std::to_string(u.port);
    std::string head = req.method + " " + u.target + " HTTP/1.1\r\nHost: " + host_header + "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : req.headers) {
      // An unusable header is skipped and the request still goes out without it.
      if (k.empty() || !clean_text(k) || k.find(':') != std::string::npos || !header_text_ok(v)) continue;
      // The connection's framing is ours to set.
      std::string lower;
      for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding") continue;
      if (lower == "content-type") has_type = true;
      head += k + ": " + v + "\r\n";
    }
    if (!req.body.empty() && !has_type) head += "Content-Type: text/plain; charset=utf-8\r\n";
    // POST, PUT and PATCH announce a length even for an empty body, so the server does not wait
    // for one.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
      head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    head += "Connection: close\r\nUser-Agent: Tavrin\r\n\r\n";
    if (!conn->send_all(head + req.body)) {
      conn->close();
      ans.error = "send failed";
      return ans;
    }
    std::string got;
    char buf[4096];
    // Leaves 16 KiB for the head on top of the largest body kept, and bounds memory when a server
    // never stops sending.
    while (got.size() < kMaxAnswerBody + 16 * 1024) {
      if (!u.tls && !tcp->wait_readable_until(deadline)) {
        // A server may send no length and keep the connection open; once the head is in, its
        // status counts although the body may be cut short.
        if (got.find("\r\n\r\n") != std::string::npos) break;  // the head came: that is the answer
        conn->close();
        ans.error = "timed out";
        return ans;
      }
      if (u.tls) std::static_pointer_cast<TlsConnection>(conn)->set_io_limit(left());
      ssize_t n = conn->read(buf, sizeof buf);
      // The end of the stream is not an error here: what came so far is parsed, and nothing at all
      // gives "no answer".
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (http_answer_complete(got)) break;
      if (steady_clock::now() >= deadline) break;
    }
    conn->close();
    ans = parse_http_answer(got);
  } catch (const std::exception& e) {
    ans.error = e.what();
  }
  return ans;
}

}  // namespace tavrin
