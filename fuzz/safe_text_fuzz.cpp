// The text guards over any bytes: a colour check that never accepts a text
// with a quote, a brace or url(, names that come out as UTF-8 without
// control characters, isolation that always closes, CSV fields
// that never begin a formula, and the action message's bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/csv.h"
#include "util/json_text.h"
#include "util/safe_text.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (is_css_color(text) && (text.find_first_of("\"';:{}\\<>") != std::string_view::npos || text.find("url(") != std::string_view::npos))
    abort();
  const std::string stripped = strip_controls(text);
  if (!is_valid_utf8(stripped)) abort();
  for (size_t i = 0; i < stripped.size(); ++i) {
    const auto c = static_cast<unsigned char>(stripped[i]);
    if (c < 0x20 || c == 0x7F) abort();
    if (c == 0xC2 && i + 1 < stripped.size() && static_cast<unsigned char>(stripped[i + 1]) <= 0x9F) abort();
  }
  const std::string shown = isolate_bidi(text);
  if (has_bidi_controls(text)) {
    if (shown.rfind("\u2068", 0) != 0 || shown.size() < 6 || shown.compare(shown.size() - 3, 3, "\u2069") != 0) abort();
  } else if (shown != text) {
    abort();
  }
  const std::string field = csv_field(text);
  if (csv_formula_start(field) || (field.size() > 1 && field[0] == '"' && csv_formula_start(field.substr(1)))) abort();
  if (auto msg = parse_action_message(text)) {
    if (!msg->is_object() || text.size() > kActionMessageMaxBytes) abort();
  }
  return 0;
}
