// JSON text: the two wire encodings of one JSON tree, and the preferences file form.
//
// Both wire encodings are plain ASCII (every character outside ASCII is written
// as \uXXXX, with surrogate pairs) and keep members in insertion order:
//   compact  {"a":1,"b":[1,2]}        what the tick loop publishes and the relay gets
//   spaced   {"a": 1, "b": [1, 2]}    every other JSON answer
// Numbers use the shortest round-trip form (12.3, 5.0). Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

using json = nlohmann::ordered_json;

// Compact (spaced == false) or spaced (spaced == true) ASCII-only encoding.
std::string to_json_text(const json& value, bool spaced);
inline std::string compact(const json& v) { return to_json_text(v, false); }
inline std::string spaced(const json& v) { return to_json_text(v, true); }

// The preferences file form: two-space indentation, ": " after keys, raw UTF-8,
// no line break after the closing brace.
std::string to_indented_text(const json& value);

// Parses UTF-8 JSON text. Returns nullopt for invalid UTF-8, invalid JSON (a
// leading byte-order mark included: it is not part of JSON text), or a
// nesting deeper than max_depth (deep nesting would exhaust a small thread stack
// in every recursive consumer further on).
std::optional<json> parse_json(std::string_view text, int max_depth = 64);

// Parses and returns the value only when it is a JSON object.
std::optional<json> parse_json_object(std::string_view text, int max_depth = 64);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Number of Unicode code points of a valid UTF-8 text.
size_t utf8_length(std::string_view text);

}  // namespace tavrin
