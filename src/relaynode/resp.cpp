/*
 * Turns reply bytes into values, argument lists into command bytes, and an address text into its
 * fields, keeping no state between calls. A reply is read by one recursive descent: the first byte
 * picks the form, the line after it gives the value or a length, and array elements go through the
 * same function. Running out of bytes is reported apart from malformed input, so a caller can
 * append more and parse again from the same start.
 */
#include "relaynode/resp.h"

#include <charconv>

namespace tavrin::relaynode {
namespace {

// The line at `pos` up to CR LF; false when it is not complete yet.
bool line_at(std::string_view in, size_t pos, std::string_view& line, size_t& next) {
  // A CR whose LF has not arrived does not match, so a line cut between two reads stays
  // incomplete. `line` is a view into `in` and lives no longer than that buffer.
  const size_t e = in.find("\r\n", pos);
  if (e == std::string_view::npos) return false;
  line = in.substr(pos, e - pos);
  next = e + 2;
  return true;
}

// The whole text must be one number: "12x" stops early and fails, as does a leading "+" or space.
// Twenty characters fit the longest value, "-9223372036854775808".
bool to_int(std::string_view s, long long& v) {
  if (s.empty() || s.size() > 20) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

RespParse parse_at(std::string_view in, size_t pos, RespValue& out, size_t& next, size_t max_bulk, size_t max_items,
                   int depth) {
  if (pos >= in.size()) return RespParse::Incomplete;
  if (depth > 8) return RespParse::Bad;
  // A line longer than this is never a reply we asked for.
  constexpr size_t kMaxLine = 64 * 1024;
  std::string_view line;
  size_t after = 0;
  if (!line_at(in, pos + 1, line, after)) {
    // Without this limit, a peer that never ends its line would keep the caller's buffer growing.
    return in.size() - pos > kMaxLine ? RespParse::Bad : RespParse::Incomplete;
  }
  if (line.size() > kMaxLine) return RespParse::Bad;
  const char t = in[pos];
  switch (t) {
    case '+':
    case '-':
      out.type = t == '+' ? RespValue::Simple : RespValue::Error;
      out.str.assign(line);
      next = after;
      return RespParse::Ok;
    case ':':
      out.type = RespValue::Integer;
      if (!to_int(line, out.integer)) return RespParse::Bad;
      next = after;
      return RespParse::Ok;
    case '$': {
      long long n = 0;
      if (!to_int(line, n) || n < -1) return RespParse::Bad;
      // "$-1" is the absent value, whereas "$0" goes on below and gives an empty Bulk.
      if (n == -1) {
        out.type = RespValue::Nil;
        next = after;
        return RespParse::Ok;
      }
      // Refused on the announced length, before its bytes are waited for; this also bounds `len`
      // for the sum below.
      if (static_cast<unsigned long long>(n) > max_bulk) return RespParse::Bad;
      const size_t len = static_cast<size_t>(n);
      if (in.size() - after < len + 2) return RespParse::Incomplete;
      // The length alone decides where the data ends, so it may contain CR LF; a missing
      // terminator here means the count and the stream disagree.
      if (in[after + len] != '\r' || in[after + len + 1] != '\n') return RespParse::Bad;
      out.type = RespValue::Bulk;
      out.str.assign(in.substr(after, len));
      next = after + len + 2;
      return RespParse::Ok;
    }
    case '*': {
      long long n = 0;
      if (!to_int(line, n) || n < -1) return RespParse::Bad;
      if (n == -1) {
        out.type = RespValue::Nil;
        next = after;
        return RespParse::Ok;
      }
      if (static_cast<unsigned long long>(n) > max_items) return RespParse::Bad;
      out.type = RespValue::Array;
      out.items.clear();
      size_t p = after;
      for (long long i = 0; i < n; ++i) {
        RespValue item;
        size_t q = 0;
        RespParse r = parse_at(in, p, item, q, max_bulk, max_items, depth + 1);
        // One incomplete element makes the whole array incomplete: the elements already read are
        // parsed again on the next call.
        if (r != RespParse::Ok) return r;
        out.items.push_back(std::move(item));
        p = q;
      }
      next = p;
      return RespParse::Ok;
    }
    default:
      return RespParse::Bad;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int h = hex_digit(s[i + 1]), l = hex_digit(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    // "%40" gives 4 * 16 + 0 = 64, the character "@".
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

}  // namespace

RespParse resp_parse(std::string_view in, RespValue& out, size_t& used, size_t max_bulk, size_t max_items) {
  size_t next = 0;
  RespParse r = parse_at(in, 0, out, next, max_bulk, max_items, 0);
  // `used` is left alone unless the reply is whole; `out` may be partly filled then.
  if (r == RespParse::Ok) used = next;
  return r;
}

// {"PING"} becomes *1, $4 and PING, each followed by CR LF. Sizes count bytes, so arguments need
// no escaping.
std::string resp_command(const std::vector<std::string_view>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (std::string_view a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out.append(a);
    out += "\r\n";
  }
  return out;
}

std::optional<RedisAddress> parse_redis_url(std::string_view url) {
  RedisAddress a;
  if (url.starts_with("rediss://")) {
    a.tls = true;
    url.remove_prefix(9);
  } else if (url.starts_with("redis://")) {
    url.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  // The first slash ends the host part, before credentials are looked for: a slash in a password
  // has to be written %2F.
  const size_t slash = url.find('/');
  std::string_view rest = url.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view db = url.substr(slash + 1);
    if (!db.empty()) {
      long long v = 0;
      if (!to_int(db, v) || v < 0 || v > 15) return std::nullopt;
      a.db = static_cast<int>(v);
    }
  }
  // The last "@" separates the host and the first ":" the user, so a password may hold either
  // unescaped.
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const size_t colon = cred.find(':');
    auto user = percent_decode(cred.substr(0, colon));
    if (!user) return std::nullopt;
    a.user = *user;
    if (colon != std::string_view::npos) {
      auto pw = percent_decode(cred.substr(colon + 1));
      if (!pw) return std::nullopt;
      a.password = *pw;
    } else {
      // "redis://PASSWORD@host" is the password alone.
      a.password = a.user;
      a.user.clear();
    }
  }
  std::string_view host = rest;
  const size_t colon = rest.rfind(':');
  const size_t bracket = rest.rfind(']');
  // A colon inside brackets belongs to the address: "[::1]" keeps the default port, "[::1]:6380"
  // sets 6380.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    long long p = 0;
    if (!to_int(rest.substr(colon + 1), p) || p < 1 || p > 65535) return std::nullopt;
    a.port = static_cast<int>(p);
    host = rest.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  a.host.assign(host);
  return a;
}

}  // namespace tavrin::relaynode
