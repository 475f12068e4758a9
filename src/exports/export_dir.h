// Changing the export folder: the one way EXPORT_DIR changes after start-up.
#pragma once

#include <string>

#include "server/service.h"
#include "util/json_text.h"

namespace tavrin {

// The error of a folder change asked for by a device other than the
// operator's machine (a LAN device, a relay window): refused.
inline constexpr const char* kOperatorMachineOnly = "the export folder can be changed only on the operator's machine";

// The folder result {"ok", "dir", "error"}, members in this order.
json folder_result(bool ok, std::string dir, std::string error);

// Trims, creates the folder, checks that a file can be created in it, sets
// EXPORT_DIR, saves it in the preferences (under PREFS_LOCK) and answers a
// folder result {"ok", "dir", "error"}, with "saveError" after them when the
// preferences could not be written. A path holding NUL, a folder that cannot
// be created or takes no files: ok false with the system's error text, and
// nothing changes.
// Never called with the match's LOCK held: an action's folder change runs
// once LOCK is released (Match::apply), so no disk write waits under it.
json set_export_dir(Service& svc, const std::string& path);

}  // namespace tavrin
