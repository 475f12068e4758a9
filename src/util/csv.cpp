/*
 * Guards a field against spreadsheet formulas first and quotes it for CSV second, so the quoting
 * test sees the text with any apostrophe already in front.
 */
#include "util/csv.h"

namespace tavrin {

namespace {

// An optional minus sign, digits, and optionally a point and more digits.
bool plain_number(std::string_view t) {
  size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
  const size_t int_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  // A lone "-" or "-.5" has no digit here and is not a number.
  if (i == int_start) return false;
  if (i == t.size()) return true;
  if (t[i] != '.') return false;
  const size_t frac_start = ++i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  return i > frac_start && i == t.size();
}

}  // namespace

bool csv_formula_start(std::string_view text) {
  if (text.empty()) return false;
  switch (text[0]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      // Only a leading "-" can still pass as a number: "-5000" stays bare, "-5+3" and "+5" count
      // as formulas.
      return !plain_number(text);
    default:
      return false;
  }
}

std::string csv_field(std::string_view text) {
  std::string safe;
  if (csv_formula_start(text)) {
    safe.reserve(text.size() + 1);
    safe += '\'';
  }
  safe.append(text);
  if (safe.find_first_of(",\"\r\n") == std::string::npos) return safe;
  std::string out;
  out.reserve(safe.size() + 2);
  out += '"';
  for (char c : safe) {
    // The field a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace tavrin
