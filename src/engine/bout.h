// The snapshot's member "bout", after the 29 members: the state of the bout
// at the ring and of the card it belongs to, in fixed shapes (every member is
// always present) so pages read it without checks.
// Pure; the caller holds the state's lock.
#pragma once

#include <cstdint>

#include "engine/match_state.h"
#include "util/json_text.h"

namespace tavrin {

json bout_json(const MatchState& st, int64_t now_ms);

// The card's members: number, queue, announce, recovery, records.
void bout_card_json(json::object_t& out, const MatchState& st, int64_t now_ms);

}  // namespace tavrin
