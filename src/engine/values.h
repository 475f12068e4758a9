// The two reading rules for action parameters, and checked 64-bit arithmetic.
//
// Action parameters come from any client, so every number read from them is a
// 64-bit integer and every sum or product made with one is checked: a result
// that would not fit counts as a failed conversion, never as a wrapped value.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_text.h"

namespace tavrin {

// Longest round a setting or an adjustment makes, in seconds: a day is far
// past any bout, and every deadline made from it fits and reads back.
inline constexpr int64_t ROUND_MAX_S = 24 * 3600;

// False for false, the number 0, "", null and an empty array; true otherwise.
bool is_true(const json& v);

// The integer conversion: integers as they are; numbers with a fraction cut
// toward zero; true/false as 1/0; texts holding a decimal integer (blanks
// around it, an optional sign, single underscores between digits). Anything
// else, and any value outside the 64-bit range, gives nullopt.
std::optional<int64_t> to_int(const json& v);
std::optional<int64_t> parse_int_text(std::string_view text);

// Checked arithmetic: nullopt when the exact result does not fit in 64 bits.
inline std::optional<int64_t> checked_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<int64_t> checked_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Saturating forms, for readers that must always produce a value.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);
int64_t sat_mul(int64_t a, int64_t b);

}  // namespace tavrin
