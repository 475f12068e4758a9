/*
 * Reads loosely typed JSON values as a truth value or a 64-bit integer, and does arithmetic that
 * cannot wrap. to_int chooses by the JSON type and hands texts to parse_int_text. That parser and
 * the saturating functions build on the header's checked operations: on overflow the parser gives
 * nullopt, while the saturating functions return the limit on the side of the exact result.
 */
#include "engine/values.h"

#include <cmath>
#include <limits>

#include "util/text.h"

namespace tavrin {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool is_true(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array: return !v.empty();
    default: return true;
  }
}

std::optional<int64_t> parse_int_text(std::string_view text) {
  std::string_view s = trim_blanks(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Digits at both ends rule out a second sign and an underscore at either end, so the loop has
  // only doubled underscores and stray characters left to refuse.
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return std::nullopt;
  // Accumulate as a negative number: the negative range is one larger.
  int64_t acc = 0;
  bool prev_underscore = false;
  for (char c : s) {
    if (c == '_') {
      if (prev_underscore) return std::nullopt;
      prev_underscore = true;
      continue;
    }
    if (!is_digit(c)) return std::nullopt;
    prev_underscore = false;
    auto m = checked_mul(acc, 10);
    if (!m) return std::nullopt;
    auto d = checked_sub(*m, c - '0');
    if (!d) return std::nullopt;
    acc = *d;
  }
  if (negative) return acc;
  // 9223372036854775808 without a minus reaches kMin, which has no positive counterpart; with a
  // minus it was returned above.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

std::optional<int64_t> to_int(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case json::value_t::number_integer: return v.get<int64_t>();
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(kMax)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case json::value_t::number_float: {
      // The range test below is negated so that NaN, which fails both comparisons, is refused too.
      double d = std::trunc(v.get<double>());
      // [-2^63, 2^63) is exactly the range that converts without overflow.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    case json::value_t::string: return parse_int_text(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

int64_t sat_add(int64_t a, int64_t b) {
  if (auto r = checked_add(a, b)) return *r;
  // A sum overflows only when both signs agree, so b's sign gives the direction.
  return b > 0 ? kMax : kMin;
}

int64_t sat_sub(int64_t a, int64_t b) {
  if (auto r = checked_sub(a, b)) return *r;
  // Taking away a negative b can only overflow upward.
  return b < 0 ? kMax : kMin;
}

int64_t sat_mul(int64_t a, int64_t b) {
  if (auto r = checked_mul(a, b)) return *r;
  // On overflow neither factor is 0, so the signs alone decide the limit.
  return ((a < 0) != (b < 0)) ? kMin : kMax;
}

}  // namespace tavrin
