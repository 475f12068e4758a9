// The snapshot's `bout` member, after the 29 members that callers have always
// read: the state of the bout at the ring and of the card it belongs to, in one
// object with fixed shapes (every member always present: null, an empty array
// or an object with defaults when unused), so pages read it without checks.
// Pure over a MatchState and a wall-clock time in ms; the caller holds the
// state's lock.
#pragma once

#include <cstdint>

#include "engine/match_state.h"
#include "util/json_text.h"

namespace tavrin {

// Members in this order: result, timers, timerSettings, undo, log (ring.h),
// then number, queue, announce, recovery, records, unsaved (the card's), then
// refused (the last change refused because of its sender, for REFUSAL_SHOWN_MS),
// then judging and knockdowns (engine/judging.h).
json bout_json(const MatchState& st, int64_t now_ms);

// The card's members: number, queue, announce, recovery, records, unsaved; and refused.
void bout_card_json(json::object_t& out, const MatchState& st, int64_t now_ms);

}  // namespace tavrin
