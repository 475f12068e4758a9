// The match state as JSON, for the recovery file: every field of the bout
// that a restart would lose, and back. The card's queue (a file of its own),
// its import report and its recovery offer are not part of it.
// Pure; any thread.
#pragma once

#include <optional>

#include "engine/match_state.h"
#include "util/json_text.h"

namespace tavrin {

json state_to_json(const MatchState& st);
// nullopt when a member is missing, of the wrong kind or out of range.
std::optional<MatchState> state_from_json(const json& j);

}  // namespace tavrin
