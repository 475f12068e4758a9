/*
 * Turns JSON trees into text and text back into trees. The writers replace invalid UTF-8 instead
 * of throwing; only the spaced form walks the tree itself, the others leave that to the library's
 * dump. Incoming text is scanned as raw bytes first, then parsed with a limit on nesting, and a
 * refusal at either step comes back as nullopt. No state is kept between calls.
 */
#include "util/json_text.h"

namespace tavrin {
namespace {

void write_string(std::string& out, const std::string& s) {
  // nlohmann's own escaping, ASCII-only; invalid UTF-8 is replaced, never thrown.
  out += json(s).dump(-1, ' ', true, json::error_handler_t::replace);
}

// Recurses one call per level of nesting, so a very deep tree costs stack; trees from parse_json
// are held to its max_depth.
void write_value(std::string& out, const json& v, bool sp) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += sp ? ", " : ",";
        first = false;
        write_string(out, it.key());
        out += sp ? ": " : ":";
        write_value(out, it.value(), sp);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += sp ? ", " : ",";
        first = false;
        write_value(out, e, sp);
      }
      out += ']';
      break;
    }
    case json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    default:
      out += v.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

}  // namespace

std::string to_json_text(const json& value, bool sp) {
  // An indent of -1 puts no space after separators, so only the spaced form needs write_value.
  if (!sp) return value.dump(-1, ' ', true, json::error_handler_t::replace);
  std::string out;
  out.reserve(256);
  write_value(out, value, true);
  return out;
}

std::string to_indented_text(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parse_json(std::string_view text, int max_depth) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // U+FEFF is no JSON white space; the parser would skip it silently.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return std::nullopt;
  bool too_deep = false;
  // With max_depth 2, [[]] passes, its arrays starting at depths 0 and 1, while [[1]] is refused
  // because the 1 sits at depth 2. Returning false makes the parser drop a value instead of
  // storing it.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json&) {
    if (depth >= max_depth) too_deep = true;  // depth counts from 0 at the top level
    return !too_deep;
  };
  json v = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (too_deep || v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<json> parse_json_object(std::string_view text, int max_depth) {
  auto v = parse_json(text, max_depth);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms are refused: C0 80 gives len 2 and cp 0, below the 0x80 where two-byte forms
    // begin.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

size_t utf8_length(std::string_view s) {
  size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace tavrin

namespace tavrin {

// {"a":1,"b":[1,2]} gives 5: the starting one, two openings and two commas. An empty [] counts 2,
// so the result can exceed the true number; for valid JSON it is never lower.
size_t json_value_count(std::string_view text, size_t stop_after) {
  size_t n = 1;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character, a quote included
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == ',' || c == '[' || c == '{') {
      if (++n > stop_after) return stop_after + 1;
    }
  }
  return n;
}

std::optional<json> parse_action_message(std::string_view text) {
  // The size test comes first because it also bounds the scan that follows.
  if (text.size() > kActionMessageMaxBytes) return std::nullopt;
  if (json_value_count(text, kActionMessageMaxValues) > kActionMessageMaxValues) return std::nullopt;
  return parse_json_object(text);
}

}  // namespace tavrin
