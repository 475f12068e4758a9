// Redis's wire protocol (RESP 2): replies parsed from a byte buffer and
// commands encoded as arrays of bulk strings, and the address form the admin
// gives (redis://[:PASSWORD@]HOST:PORT, rediss:// for TLS). Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::relaynode {

struct RespValue {
  enum Type { Simple, Error, Integer, Bulk, Nil, Array } type = Nil;
  std::string str;  // Simple, Error, Bulk
  long long integer = 0;
  std::vector<RespValue> items;  // Array
};

enum class RespParse { Incomplete, Ok, Bad };

// One reply from the front of `in`; `used` is its length on Ok. Bulk strings
// over max_bulk, arrays over max_items or nested deeper than 8 are Bad.
RespParse resp_parse(std::string_view in, RespValue& out, size_t& used, size_t max_bulk = 8u << 20,
                     size_t max_items = 1024);

// One command as an array of bulk strings.
std::string resp_command(const std::vector<std::string_view>& args);

struct RedisAddress {
  bool tls = false;
  std::string host;
  int port = 6379;
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
  int db = 0;
};
// nullopt when the text is not of the accepted form.
std::optional<RedisAddress> parse_redis_url(std::string_view url);

}  // namespace tavrin::relaynode
