// Small text helpers shared by the readers of outside input. Pure; any thread.
#pragma once

#include <string_view>

namespace tavrin {

// Space, tab, line feed, carriage return, vertical tab, form feed.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// White space trimmed from both ends (the ASCII blanks above).
constexpr std::string_view trim_blanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Case-insensitive ASCII comparison (header names, tokens).
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A header's optional white space (spaces and tabs) trimmed from both ends.
constexpr std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A comma-separated header value holds `token` (any case).
constexpr bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace tavrin

namespace tavrin {

// UTF-8 checked piece by piece, for text that arrives in parts (a fragmented
// WebSocket message): feed() is false at the first byte that no valid UTF-8
// text can continue with (an overlong form, a surrogate, a code point past
// U+10FFFF, a stray continuation byte), so a bad text is refused without
// waiting for its end; complete() says whether the text ends on a whole
// character. One object per text; not thread-safe.
class Utf8Stream {
 public:
  bool feed(std::string_view bytes) {
    for (char ch : bytes) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (need_ == 0) {
        if (c < 0x80) continue;
        if (c >= 0xC2 && c <= 0xDF) { need_ = 1; lo_ = 0x80; hi_ = 0xBF; }
        else if (c >= 0xE0 && c <= 0xEF) {
          need_ = 2;
          lo_ = c == 0xE0 ? 0xA0 : 0x80;  // no overlong three-byte form
          hi_ = c == 0xED ? 0x9F : 0xBF;  // no surrogate
        } else if (c >= 0xF0 && c <= 0xF4) {
          need_ = 3;
          lo_ = c == 0xF0 ? 0x90 : 0x80;  // no overlong four-byte form
          hi_ = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
        } else {
          return false;
        }
        continue;
      }
      if (c < lo_ || c > hi_) return false;
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
    }
    return true;
  }
  bool complete() const { return need_ == 0; }
  void reset() { need_ = 0; }

 private:
  int need_ = 0;                       // continuation bytes still expected
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // the range the next one must lie in
};

}  // namespace tavrin
