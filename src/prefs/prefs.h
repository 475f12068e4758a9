// The preferences store: the in-memory PREFS object's file form and its
// load and save. PREFS itself lives in the Service, guarded by PREFS_LOCK.
#pragma once

#include <string>

#include "util/json_text.h"

namespace tavrin {

// {"shortcuts": {"action": "Space", "reset": "KeyR"}, "language": "fr", "exportDir": ""}
json default_prefs();
// The operator page's further shortcuts (stop, the ±10 s adjustments, each
// counter of each corner, the side timers, mute, undo). Absent until the
// operator remaps one: the page holds their defaults, so the file and the
// answers of a console that never remapped them are as they always were.
// Each is a key code text of at most 64 code points.
bool is_extra_shortcut(const std::string& key);
bool is_shortcut_value(const json& v);

// Reads and cleans the file; every failure gives the defaults. Never throws.
// The OSC settings ("osc", an object) are kept as they are, for the OSC link
// to check. "exportEnabled" (true/false) and "exportFormats" (of "json", "xml", "txt",
// "csv") are kept when the file has them: absent until the operator first
// switches exporting, so a file that never had them reads as it always did.
json load_prefs(const std::string& path);
// Writes the file form in one step (atomic_write). Returns "" when the file
// was written, else the system's error text; the caller's object keeps its
// values either way. Never throws.
std::string save_prefs(const std::string& path, const json& prefs);

// Key of the member added to an answer when its preferences could not be
// saved: the change holds for this run but is not in the file.
inline constexpr const char* kSaveErrorKey = "saveError";

// `answer` with kSaveErrorKey appended when `save_error` is not empty; an
// answer whose save worked is left exactly as it was.
json with_save_error(json answer, const std::string& save_error);

}  // namespace tavrin
