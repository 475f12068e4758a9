// The phase machine: how the match state moves on by itself as time passes.
//
// Pure functions of a MatchState and a wall-clock time in milliseconds (`now`,
// the same base as phaseEndTs and flashEndTs). They touch nothing else; the
// caller owns the state and its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/match_state.h"

namespace tavrin {

// How long a round's end is flashed before the match moves on.
inline constexpr int64_t FLASH_MS = 3000;

// Seconds as MM:SS (at least two minute digits: 100:00).
std::string fmt(int64_t seconds);

// "running" for roundDuration from now; currentRound as the caller set it.
// Throws std::overflow_error, changing nothing, when the deadline does not fit.
void start_round(MatchState& st, int64_t now);
// "rest" for restDuration from now; finished and currentRound untouched.
void start_rest(MatchState& st, int64_t now);
// One step: at most one transition (a round or rest reaching its deadline, the
// end flash running out), with its history entry.
void tick(MatchState& st, int64_t now);

// The deadline of the phase in progress: phaseEndTs while running or resting,
// flashEndTs during the end flash; nullopt while the clock stands.
std::optional<int64_t> phase_deadline(const MatchState& st);

}  // namespace tavrin
