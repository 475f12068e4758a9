// A small HTTP/1.1 client for the show integrations (the vMix push, the
// automations' HTTP requests and vMix functions): one request per call, on a
// fresh connection, under one time limit for the whole exchange, so a target
// that does not answer costs its caller that limit and nothing more.
//
// "http://" and "https://" URLs (certificates checked against the system's
// trust store, with the host name). The answer's body is read up to
// kMaxAnswerBody bytes and otherwise dropped. Any thread; calls are independent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

inline constexpr size_t kMaxAnswerBody = 64 * 1024;

struct HttpUrl {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  int port = 80;
  std::string target = "/";  // path and query, as given
};

// Parses "http[s]://host[:port][/target]"; false for anything else (another
// scheme, a user part, an empty host, a bad port, a space or control character).
bool parse_http_url(const std::string& url, HttpUrl& out);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpAnswer {
  int status = 0;      // 0 when no answer came
  std::string error;   // why, when status is 0
  std::string body;
};

// The answer as received: its status (3 digits after "HTTP/1.x ") and body;
// status 0 with an error text for anything else. Pure.
HttpAnswer parse_http_answer(std::string_view got);
// True once `got` holds a whole head and the body its Content-Length announces
// (at most kMaxAnswerBody of it); without one, the answer runs to the stream's end.
bool http_answer_complete(std::string_view got);

// One request, all of it within `limit`. Never throws.
HttpAnswer http_request(const HttpRequest& req, std::chrono::milliseconds limit);

// Percent-encoding of a query value (everything but unreserved characters).
std::string url_encode(const std::string& text);

}  // namespace tavrin
