// An HTTP(S) GET client with time limits, for the probes that ask whether a
// server answers: the launcher's readiness probe of its own service and the
// relay watchdog's probe of the room's public URL. Only the status of the
// answer is used; the body is discarded.
//
// Certificates are verified against the system's trust store, with the host
// name. The libcurl back end (http_get.cpp) honours SSL_CERT_FILE and
// SSL_CERT_DIR as the relay link's TLS does; the Windows back end
// (http_get_win.cpp) is WinHTTP. Any thread; each call is independent.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace tavrin {

struct HttpGetOptions {
  std::string user_agent;         // empty: the client's own
  bool follow_redirects = false;  // at most 10 in a row
  bool https_only = false;        // the URL and every redirect must be https
  bool direct = false;            // never through a proxy (loopback probes)
  bool read_body = true;          // false: done as soon as the status is known
  // Each network wait (connect, TLS handshake, any stall of the answer).
  std::chrono::milliseconds wait_limit{8000};
  // The whole request; 0 leaves only the per-wait limit.
  std::chrono::milliseconds total_limit{0};
};

// The status code of the final answer, or 0 when none came (failed connect or
// TLS handshake, a time limit, a refused scheme, stop requested).
int http_get_status(const std::string& url, const HttpGetOptions& options, std::stop_token stop = {});

}  // namespace tavrin
