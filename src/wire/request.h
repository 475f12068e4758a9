// One HTTP request as the reader parsed it: method, raw target, version, the
// path and query split from the target, the headers in arrival order, the
// peer's address and the body object. A plain value; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_text.h"

namespace tavrin {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;   // exactly as sent
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::string path;     // after splitting at "?" and cutting "/live/<digits>"
  std::string query;
  Headers headers;      // in arrival order
  std::string peer;     // "127.0.0.1", "::1", "192.168.1.7"
  json body = json::object();  // POST body object (empty object when unusable)
  std::string body_bytes;      // POST body as received (after any chunked decoding)

  // First occurrence, name compared without regard to case; nullptr if absent.
  const std::string* header(std::string_view name) const;
  // Every occurrence of a list-valued header, joined with "," as one list
  // ("" if absent).
  std::string header_list(std::string_view name) const;
};

}  // namespace tavrin
