// The preferences store: the in-memory PREFS object's file form and its
// load and save. PREFS itself lives in the Service, guarded by PREFS_LOCK.
#pragma once

#include <string>

#include "util/json_text.h"

namespace tavrin {

// {"shortcuts": {"action": "Space", "reset": "KeyR"}, "language": "fr", "exportDir": ""}
json default_prefs();
// Reads and cleans the file; every failure gives the defaults. Never throws.
json load_prefs(const std::string& path);
// Writes the file form through a temporary file and a rename. Failures ignored.
void save_prefs(const std::string& path, const json& prefs);

}  // namespace tavrin
