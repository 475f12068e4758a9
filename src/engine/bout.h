// The snapshot's `bout` member: everything of the bout beyond the 29 members
// that callers have always read, in one object with fixed shapes (every member
// always present: null, an empty array or an object with defaults when unused).
// Pure over a MatchState and a wall-clock time in ms; the caller holds the
// state's lock.
#pragma once

#include <cstdint>

#include "engine/match_state.h"
#include "util/json_text.h"

namespace tavrin {

// Members in this order: result, timers, timerSettings, undo, log (ring.h).
json bout_json(const MatchState& st, int64_t now_ms);

}  // namespace tavrin
