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

}  // namespace tavrin
