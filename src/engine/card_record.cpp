// The bout record, kept as the match runs: the rounds and rests from the
// ring's log with their real lengths, the scores at the end of each round,
// every action, and the start of a new bout.
#include <algorithm>

#include "engine/action_log.h"
#include "engine/card_ops.h"
#include "engine/judging.h"
#include "engine/phase.h"
#include "engine/ring.h"
#include "engine/state_json.h"
#include "engine/values.h"

namespace tavrin {

int64_t remaining_ms(const MatchState& st, int64_t now) {
  if (st.phase == Phase::Paused) return st.pausedRemainingMs.value_or(0);
  if (st.phase == Phase::Running || st.phase == Phase::Rest) return std::max<int64_t>(0, sat_sub(st.phaseEndTs, now));
  return 0;
}

namespace {

bool timed_phase(Phase p) { return p == Phase::Running || p == Phase::Paused || p == Phase::Rest; }

RoundScores scores_now(const MatchState& st, int64_t round) {
  return RoundScores{round, st.coinA.pts, st.coinA.warn, st.coinA.pen, st.coinB.pts, st.coinB.warn, st.coinB.pen};
}

// Takes the scores of each round the ring's log has closed since last time.
void follow_log(MatchState& st) {
  BoutLog& log = st.card.log;
  const auto& entries = st.ring.log;
  const int64_t size = static_cast<int64_t>(entries.size());
  if (log.logged > size) log.logged = size;
  for (; log.logged < size; ++log.logged) {
    const LogEntry& e = entries[static_cast<size_t>(log.logged)];
    if (e.type == "combat" && e.end != "interrupted") log.scores.push_back(scores_now(st, e.round));
  }
}

// One round or rest of the record: the ring's entry, and its length from
// start to end with the pauses in it.
json period_json(const LogEntry& e) {
  json j = log_entry_json(e);
  j["wallMs"] = std::max<int64_t>(0, sat_sub(e.endTs, e.startTs));
  return j;
}

// The round or rest under way as it stands at `now`.
json open_period_json(const OpenSegment& seg, int64_t now) {
  LogEntry e = seg.entry;
  if (seg.pausedSince) e.pausedMs = sat_add(e.pausedMs, std::max<int64_t>(0, sat_sub(now, *seg.pausedSince)));
  e.realMs = std::max<int64_t>(0, sat_sub(sat_sub(now, e.startTs), e.pausedMs));
  json j = log_entry_json(e);
  j["endTs"] = nullptr;
  j["end"] = nullptr;
  j["wallMs"] = std::max<int64_t>(0, sat_sub(now, e.startTs));
  return j;
}

json corner_side(const Corner& c) { return json{{"name", c.name}, {"color", c.color}}; }

// Starts the record of a new bout.
void new_bout_log(MatchState& st, int64_t now) {
  st.card.log = BoutLog{};
  st.card.log.startTs = now;
}

// A round (or rest) of the bout at the ring was started.
bool bout_used(const MatchState& st) { return !st.ring.log.empty() || st.ring.open.has_value(); }

}  // namespace

json card_result(const MatchState& st) {
  json r = result_json(st);
  return r.is_null() ? json("none") : r;
}

bool bout_over(const MatchState& st) { return st.finished || st.ring.result.has_value(); }

json bout_record_json(const MatchState& st, int64_t now) {
  const BoutLog& log = st.card.log;
  json periods = json::array();
  for (const auto& e : st.ring.log) periods.push_back(period_json(e));
  if (st.ring.open) periods.push_back(open_period_json(*st.ring.open, now));
  json scores = json::array();
  for (const auto& s : log.scores)
    scores.push_back(json{{"round", s.round},
                          {"A", json{{"pts", s.ptsA}, {"warn", s.warnA}, {"pen", s.penA}}},
                          {"B", json{{"pts", s.ptsB}, {"warn", s.warnB}, {"pen", s.penB}}}});
  json actions = json::array();
  for (const auto& a : log.actions) actions.push_back(json{{"ts", a.ts}, {"action", a.action}, {"params", a.params}});
  json rec = json::object();
  rec["number"] = st.card.number;
  rec["corners"] = json{{"A", corner_side(st.coinA)}, {"B", corner_side(st.coinB)}};
  rec["format"] = json{{"rounds", st.totalRounds}, {"roundSeconds", st.roundDuration}, {"restSeconds", st.restDuration}};
  rec["startTs"] = log.startTs;
  rec["endTs"] = now;
  rec["finished"] = bout_over(st);
  rec["result"] = card_result(st);
  rec["final"] = json{{"A", json{{"pts", st.coinA.pts}, {"warn", st.coinA.warn}, {"pen", st.coinA.pen}}},
                      {"B", json{{"pts", st.coinB.pts}, {"warn", st.coinB.warn}, {"pen", st.coinB.pen}}}};
  rec["periods"] = std::move(periods);
  rec["scores"] = std::move(scores);
  rec["actions"] = std::move(actions);
  // Every judge's card, the deductions, the knockdowns and the decision.
  json judging = cards_json(st);
  const json shown = judging_json(st);
  judging["deductions"] = shown["deductions"];
  judging["knockdowns"] = knockdowns_json(st);
  judging["decision"] = shown["decision"];
  rec["judging"] = std::move(judging);
  return rec;
}

CardBefore card_before(const MatchState& st, int64_t now) {
  return CardBefore{remaining_ms(st, now), timed_phase(st.phase)};
}

void card_after_action(MatchState& st, int64_t now, const std::string& action, const json& params,
                       const CardBefore& before) {
  // The bout just loaded begins its record with the action that loaded it:
  // what the action read, within the log's bounds.
  log_action(st.card.log, now, action, params);
  follow_log(st);
  // A new round started while a recovery offer waits: the operator has chosen
  // to go on without it.
  if (action == "start" && !before.timed && timed_phase(st.phase)) st.card.recovery.reset();
}

std::optional<json> card_after_tick(MatchState& st, int64_t now) {
  follow_log(st);
  // Written when the bout ends, and again when its result changes after that
  // (a decision given after the last round).
  const int64_t result_ts = st.ring.result ? st.ring.result->ts : 0;
  if (bout_over(st) && (!st.card.log.finished_seen || result_ts != st.card.log.result_seen_ts)) {
    st.card.log.finished_seen = true;
    st.card.log.result_seen_ts = result_ts;
    return bout_record_json(st, now);
  }
  if (!bout_over(st)) st.card.log.finished_seen = false;
  return std::nullopt;
}

void begin_new_bout(MatchState& st, int64_t now, CardOutcome& out, bool clear_history) {
  if (bout_used(st)) {
    close_ring_segment(st.ring, now, "stop");  // a round or rest still under way ends here
    follow_log(st);
    out.record = bout_record_json(st, now);
    st.card.number += 1;
  }
  st.ring.result.reset();
  st.ring.timers = {};
  st.ring.count = false;
  st.ring.log.clear();
  st.ring.open.reset();
  if (clear_history) st.history.clear();
  st.phase = Phase::Ready;
  st.currentRound = 1;
  st.totalTime = st.roundDuration;
  st.finished = false;
  st.phaseEndTs = 0;
  st.flashEndTs = 0;
  st.pausedRemainingMs.reset();
  st.prePausePhase.reset();
  new_bout_judging(st.judging);
  new_bout_log(st, now);
}

bool begins_new_bout_before(const MatchState& st, const std::string& action, const json& params) {
  if (!bout_over(st) || !bout_used(st)) return false;
  if (action == "start") return st.finished && st.phase == Phase::Ended;
  if (action != "setCoins") return false;
  auto coins = params.find("coins");
  if (coins == params.end() || !coins->is_object()) return false;
  for (auto [key, corner] : {std::pair{"A", &st.coinA}, std::pair{"B", &st.coinB}}) {
    auto c = coins->find(key);
    if (c == coins->end() || !c->is_object()) continue;
    auto name = c->find("name");
    if (name != c->end() && name->is_string() && *name != corner->name) return true;
  }
  return false;
}

}  // namespace tavrin
