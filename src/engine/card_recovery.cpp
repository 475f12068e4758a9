// Recovery: the offer to resume a bout that a crash or a closed window
// interrupted, read from the recovery file's content, and the state it
// resumes into.
#include <algorithm>

#include "engine/card_ops.h"
#include "engine/phase.h"
#include "engine/state_json.h"
#include "engine/values.h"

namespace tavrin {

json recovery_summary(const json& file) {
  if (!file.is_object() || !file.contains("savedTs") || !file["savedTs"].is_number_integer() || !file.contains("state"))
    return nullptr;
  const int64_t saved = file["savedTs"].get<int64_t>();
  auto saved_state = state_from_json(file["state"]);
  if (!saved_state) return nullptr;
  const MatchState& m = *saved_state;
  int64_t remaining = 0;
  if (m.phase == Phase::Ready) remaining = sat_mul(m.totalTime, 1000);
  else remaining = remaining_ms(m, saved);
  json scores = json{{"A", json{{"pts", m.coinA.pts}, {"warn", m.coinA.warn}, {"pen", m.coinA.pen}}},
                     {"B", json{{"pts", m.coinB.pts}, {"warn", m.coinB.warn}, {"pen", m.coinB.pen}}}};
  return json{{"round", m.currentRound},
              {"totalRounds", m.totalRounds},
              {"phase", phase_name(m.phase)},
              {"remainingMs", remaining},
              {"names", json::array({m.coinA.name, m.coinB.name})},
              {"scores", std::move(scores)},
              {"queuePos", m.card.pos},
              {"number", m.card.number},
              {"savedTs", saved}};
}

bool offer_recovery(CardState& card, const json& file) {
  json view = recovery_summary(file);
  if (view.is_null()) return false;
  auto saved = state_from_json(file["state"]);
  if (!saved || !worth_recovering(*saved)) return false;
  card.recovery = file;
  card.recovery_view = std::move(view);
  return true;
}

bool worth_recovering(const MatchState& m) {
  if (m.finished) return false;
  const bool scored = m.coinA.pts || m.coinA.warn || m.coinA.pen || m.coinB.pts || m.coinB.warn || m.coinB.pen;
  return m.phase != Phase::Ready || m.currentRound != 1 || !m.history.empty() || scored;
}

std::optional<MatchState> recovered_state(const json& file, const MatchState& current, int64_t now) {
  if (!file.is_object() || !file.contains("savedTs") || !file["savedTs"].is_number_integer() || !file.contains("state"))
    return std::nullopt;
  auto restored = state_from_json(file["state"]);
  if (!restored) return std::nullopt;
  MatchState& m = *restored;
  m.judging.panel = current.judging.panel;  // the judges are the device store's, as they are now
  const int64_t saved = file["savedTs"].get<int64_t>();
  // The clock stands when the bout comes back: the operator resumes it.
  if (m.phase == Phase::Running || m.phase == Phase::Rest) {
    m.pausedRemainingMs = remaining_ms(m, saved);
    m.prePausePhase = m.phase;
    m.phase = Phase::Paused;
  } else if (m.phase == Phase::Ended && !m.finished) {
    // Saved during a round's end flash: what is left of it runs again.
    m.flashEndTs = sat_add(now, std::clamp<int64_t>(sat_sub(m.flashEndTs, saved), 0, FLASH_MS));
  }
  // Side timers stand too, with the time they had left when the file was
  // written.
  for (SideTimer& t : m.ring.timers) {
    if (!t.running) continue;
    t.running = false;
    t.leftMs = std::max<int64_t>(0, sat_sub(t.endTs, saved));
    t.endTs = 0;
  }
  // The round or rest under way when the program stopped keeps one entry of
  // the log, ended where the file was last written and marked as
  // interrupted; it goes on as a new entry from now, paused like the clock.
  // The time the program was away is no part of either.
  if (m.ring.open) {
    const OpenSegment seg = *m.ring.open;
    const int64_t end = std::max(saved, seg.entry.startTs);
    close_ring_segment(m.ring, end, "interrupted");
    OpenSegment next;
    next.entry.type = seg.entry.type;
    next.entry.round = seg.entry.round;
    next.entry.startTs = now;
    if (m.phase == Phase::Paused) {
      next.entry.pauses = 1;
      next.pausedSince = now;
    }
    m.ring.open = std::move(next);
  }
  // The queue is the one on file now, and this run's records stay listed.
  m.card.queue = current.card.queue;
  m.card.pos = std::clamp<int64_t>(m.card.pos, 0, static_cast<int64_t>(m.card.queue.size()));
  m.card.announce = current.card.announce;
  for (const auto& r : current.card.records)
    if (std::find(m.card.records.begin(), m.card.records.end(), r) == m.card.records.end()) m.card.records.push_back(r);
  m.card.import = current.card.import;
  m.card.unsaved = current.card.unsaved;  // the store's account of what waits, not the bout's
  m.card.recovery.reset();
  m.graphics = current.graphics;  // the operator's settings, not the bout's
  return restored;
}

}  // namespace tavrin
