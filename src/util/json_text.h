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

// Bounds of one action message (a page's WebSocket message, a relay
// window's, a control request's body), checked on its bytes before it is
// parsed: its size (twice the largest queue file an import takes, for its
// escapes, and room for the rest) and the number of values it holds, each of
// which costs a node in memory many times its bytes (500 queued bouts take
// about 4,000).
inline constexpr size_t kActionMessageMaxBytes = 576 * 1024;
inline constexpr size_t kActionMessageMaxValues = 16384;

// The number of values in JSON text, counted without parsing it (the
// separators and openings outside strings, plus one), or `stop_after` + 1
// once the count goes past it.
size_t json_value_count(std::string_view text, size_t stop_after);

// An action message: parse_json_object within the bounds above, nullopt
// past them.
std::optional<json> parse_action_message(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Number of Unicode code points of a valid UTF-8 text.
size_t utf8_length(std::string_view text);

}  // namespace tavrin
