// The phase machine.
#include "engine/phase.h"

#include <cstdio>
#include <stdexcept>

#include "engine/values.h"

namespace tavrin {

namespace {
// Converts a length in seconds to an absolute millisecond time: now 1000 and 180 seconds give
// 181000. Both the multiplication and the addition are checked, so an oversized length throws
// instead of wrapping into the past.
int64_t deadline_after(int64_t now, int64_t seconds) {
  auto span = checked_mul(seconds, 1000);
  auto end = span ? checked_add(now, *span) : std::nullopt;
  if (!end) throw std::overflow_error("deadline out of range");
  return *end;
}

// totalTime still holds the rest length when this follows a rest, so it goes back to the round
// length.
void next_round_ready(MatchState& st) {
  st.phase = Phase::Ready;
  st.currentRound += 1;
  st.totalTime = st.roundDuration;
}
}  // namespace

std::string fmt(int64_t seconds) {
  // Floor division, so a (never expected) negative count still reads sensibly.
  int64_t m = seconds / 60, s = seconds % 60;
  // C++ division truncates toward zero: -5 gives m 0 and s -5, which becomes -1 and 55.
  if (s < 0) {
    s += 60;
    m -= 1;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(m), static_cast<long long>(s));
  return buf;
}

void start_round(MatchState& st, int64_t now) {
  const int64_t end = deadline_after(now, st.roundDuration);  // before any change
  st.phase = Phase::Running;
  st.totalTime = st.roundDuration;
  st.phaseEndTs = end;
  st.finished = false;
}

void start_rest(MatchState& st, int64_t now) {
  // Computed first, so a throw leaves the phase as it was.
  const int64_t end = deadline_after(now, st.restDuration);
  st.phase = Phase::Rest;
  st.totalTime = st.restDuration;
  st.phaseEndTs = end;
}

void tick(MatchState& st, int64_t now) {
  switch (st.phase) {
    case Phase::Running:
      if (st.phaseEndTs <= now) {
        st.phase = Phase::Ended;
        // Counted from now rather than phaseEndTs, so a late tick still gives the full flash.
        st.flashEndTs = sat_add(now, FLASH_MS);
        st.finished = false;
        st.history.push_back({"Round " + std::to_string(st.currentRound), fmt(st.roundDuration), "combat"});
      }
      break;
    case Phase::Rest:
      if (st.phaseEndTs <= now) {
        next_round_ready(st);
        st.history.push_back({"Repos", fmt(st.restDuration), "rest"});
      }
      break;
    case Phase::Ended:
      if (!st.finished && now >= st.flashEndTs) {
        // Setting finished keeps later ticks from entering this branch again; currentRound stays
        // at the last round.
        if (st.currentRound >= st.totalRounds) st.finished = true;
        else if (st.restDuration > 0) start_rest(st, now);
        else next_round_ready(st);
      }
      break;
    case Phase::Ready:
    case Phase::Paused:
      break;  // the clock stands
  }
}

std::optional<int64_t> phase_deadline(const MatchState& st) {
  if (st.phase == Phase::Running || st.phase == Phase::Rest) return st.phaseEndTs;
  if (st.phase == Phase::Ended && !st.finished) return st.flashEndTs;
  return std::nullopt;
}

}  // namespace tavrin
