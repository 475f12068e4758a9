// The bout at the ring: result, side timers, undo and the log of real times.
#include "engine/ring.h"

#include <algorithm>

#include "engine/match_state.h"
#include "engine/phase.h"
#include "engine/snapshot.h"
#include "engine/values.h"
#include "util/safe_text.h"
#include "util/text.h"

namespace tavrin {

const std::array<const char*, 9> RESULT_METHODS = {"ko", "tko", "decision", "dq", "submission",
                                                   "retirement", "walkover", "nc", "other"};

namespace {

constexpr size_t kMaxText = 64;  // code points, as corner names
constexpr size_t kMaxUndo = 16;

const json* find(const json& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

bool one_of(const std::string& s, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return s == n; });
}

// Time left on the round clock at `now`, never negative.
int64_t clock_left(const MatchState& st, int64_t now) {
  int64_t r = 0;
  switch (st.phase) {
    case Phase::Paused: r = st.pausedRemainingMs.value_or(0); break;
    case Phase::Running:
    case Phase::Rest: r = sat_sub(st.phaseEndTs, now); break;
    case Phase::Ready: r = sat_mul(st.totalTime, 1000); break;
    case Phase::Ended: r = 0; break;
  }
  return r < 0 ? 0 : r;
}

bool combat(Phase p) { return p == Phase::Running || p == Phase::Paused; }

bool undoable(const std::string& action) {
  return one_of(action, {"score", "setCoins", "stop", "reset", "settings", "result", "skipRest"});
}

// Whether an undoable action changed the match as its clients see it. A
// corner update counts only when it moved a counter: names and colours are
// typed, not tapped.
bool changed(const MatchState& before, const MatchState& after, const std::string& action, int64_t now) {
  if (action == "setCoins") {
    auto counters = [](const Corner& c) { return std::array<int64_t, 3>{c.pts, c.warn, c.pen}; };
    return counters(before.coinA) != counters(after.coinA) || counters(before.coinB) != counters(after.coinB);
  }
  json a = snapshot(before, now, {}), b = snapshot(after, now, {});
  a["bout"].erase("undo");
  b["bout"].erase("undo");
  return a != b;
}

std::optional<int> timer_id(const json& params) {
  const json* v = find(params, "timer");
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (s == "A") return TimerA;
  if (s == "B") return TimerB;
  if (s == "N") return TimerN;
  return std::nullopt;
}

// A running side timer stops, keeping what is left (0 if it has run out).
void stop_timer(SideTimer& t, int64_t now) {
  if (!t.running) return;
  const int64_t left = std::max<int64_t>(0, sat_sub(t.endTs, now));
  t.running = false;
  t.leftMs = left;
  if (left == 0) t.endedTs = t.endTs;
}

void action_result(MatchState& st, int64_t now, const json& params) {
  const json* w = find(params, "winner");
  if (!w || !w->is_string() || !one_of(w->get_ref<const std::string&>(), {"A", "B", "draw", "none"})) return;
  std::string text;
  if (const json* t = find(params, "text")) {
    if (!t->is_string() || utf8_length(t->get_ref<const std::string&>()) > kMaxText) return;
    text = strip_controls(trim_blanks(t->get_ref<const std::string&>()));
  }
  std::string method;
  if (const json* m = find(params, "method")) {
    if (!m->is_string()) return;
    method = m->get<std::string>();
    if (std::none_of(RESULT_METHODS.begin(), RESULT_METHODS.end(), [&](const char* n) { return method == n; })) return;
  } else if (!text.empty()) {
    method = "other";
  } else {
    return;
  }
  if (method == "other" && text.empty()) return;

  BoutResult r;
  r.winner = w->get<std::string>();
  r.method = method;
  r.text = text;
  r.round = st.currentRound;
  r.ts = now;
  const int64_t length = sat_mul(st.totalTime, 1000);
  switch (st.phase) {
    case Phase::Running:
    case Phase::Paused:
      // The clock stops where it is and keeps that time.
      r.timeMs = clock_left(st, now);
      r.elapsedMs = std::max<int64_t>(0, sat_sub(length, r.timeMs));
      pause_round(st, now);
      break;
    case Phase::Rest:
    case Phase::Ended: {
      // Between rounds or after the last: the round just fought, whole.
      r.elapsedMs = sat_mul(st.roundDuration, 1000);
      for (auto it = st.ring.log.rbegin(); it != st.ring.log.rend(); ++it)
        if (it->type == "combat") {
          if (it->round == st.currentRound) r.elapsedMs = it->realMs;
          break;
        }
      st.phase = Phase::Ended;
      st.finished = true;
      break;
    }
    case Phase::Ready:
      r.timeMs = length;
      break;
  }
  for (auto& t : st.ring.timers) stop_timer(t, now);
  st.ring.result = std::move(r);
}

void action_timer_start(MatchState& st, int64_t now, const json& params) {
  auto id = timer_id(params);
  if (!id) return;
  SideTimer& t = st.ring.timers[*id];
  if (t.running) return;
  const int64_t length = timer_length_ms(st, *id);
  int64_t left = t.endedTs ? length : t.leftMs.value_or(length);
  if (left <= 0) left = length;
  auto end = checked_add(now, left);
  if (!end) return;
  t = SideTimer{true, *end, std::nullopt, 0};
  if (st.ring.timerSettings.pauseClock) pause_round(st, now);
}

void action_timer_settings(MatchState& st, const json& params) {
  TimerSettings next = st.ring.timerSettings;
  bool any = false;
  for (auto [key, field] : {std::pair{"injurySec", &next.injuryMs}, std::pair{"neutralSec", &next.neutralMs}}) {
    const json* v = find(params, key);
    if (!v) continue;
    auto s = to_int(*v);
    if (!s || *s < SIDE_TIMER_MIN_S || *s > SIDE_TIMER_MAX_S) return;
    *field = *s * 1000;
    any = true;
  }
  if (const json* v = find(params, "neutralMode")) {
    if (!v->is_string() || !one_of(v->get_ref<const std::string&>(), {"down", "up"})) return;
    next.neutralUp = *v == "up";
    any = true;
  }
  if (const json* v = find(params, "pauseClock")) {
    if (!v->is_boolean()) return;
    next.pauseClock = v->get<bool>();
    any = true;
  }
  if (!any) return;
  st.ring.timerSettings = next;
  // A stopped timer never holds more than its new length.
  for (int id : {TimerA, TimerB, TimerN}) {
    SideTimer& t = st.ring.timers[id];
    if (t.leftMs && *t.leftMs > timer_length_ms(st, id)) t.leftMs = timer_length_ms(st, id);
  }
}

void action_undo(MatchState& st, int64_t now, const json& params) {
  const json* v = find(params, "id");
  auto id = v ? to_int(*v) : std::nullopt;
  auto& undo = st.ring.undo;
  if (!id || undo.empty() || undo.back().id != *id || sat_sub(now, undo.back().ts) >= UNDO_MS) return;
  MatchState restored = *undo.back().before;
  // The export switches and the display's style are not part of the bout:
  // they stay as they are now.
  restored.exportEnabled = st.exportEnabled;
  restored.exportFormats = st.exportFormats;
  restored.advMode = st.advMode;
  restored.timerColor = st.timerColor;
  restored.timerFont = st.timerFont;
  restored.bgType = st.bgType;
  restored.bgColor = st.bgColor;
  restored.refused = st.refused;
  // Pages follow corner changes by coinsTs: a restored score is a new change.
  auto same_corner = [](const Corner& a, const Corner& b) {
    return a.name == b.name && a.color == b.color && a.pts == b.pts && a.warn == b.warn && a.pen == b.pen;
  };
  if (!same_corner(restored.coinA, st.coinA) || !same_corner(restored.coinB, st.coinB)) restored.coinsTs = now;
  // The card's queue, its records, the last import and the recovery offer are
  // not part of the change undone: they stay as they are now, and so does the
  // list of actions of the record (the undone one and the undo both happened).
  // The clock's periods and scores follow the restored clock. Undoing the next
  // bout puts the previous bout back at the ring, its record as it was.
  {
    CardState card = st.card;
    if (undo.back().what == "nextBout") {
      card.number = restored.card.number;
      card.pos = restored.card.pos;
      card.loaded = restored.card.loaded;
      card.log = restored.card.log;
    } else {
      card.log.periods = restored.card.log.periods;
      card.log.open = restored.card.log.open;
      card.log.scores = restored.card.log.scores;
      card.log.finished_seen = restored.card.log.finished_seen;
    }
    restored.card = std::move(card);
  }
  restored.ring.undo.assign(undo.begin(), undo.end() - 1);
  restored.ring.nextUndoId = st.ring.nextUndoId;
  st = std::move(restored);
}

// Offers `before` for undo; offers older than UNDO_MS go, and the oldest when
// the stack is full.
void push_undo(RingState& r, const std::string& what, int64_t now, std::shared_ptr<const MatchState> before) {
  std::erase_if(r.undo, [&](const UndoEntry& u) { return sat_sub(now, u.ts) >= UNDO_MS; });
  if (r.undo.size() >= kMaxUndo) r.undo.erase(r.undo.begin());
  r.undo.push_back({r.nextUndoId++, what, now, std::move(before)});
}

void close_open(RingState& r, int64_t end, const char* why) {
  OpenSegment& seg = *r.open;
  LogEntry e = seg.entry;
  if (seg.pausedSince) e.pausedMs = sat_add(e.pausedMs, std::max<int64_t>(0, sat_sub(end, *seg.pausedSince)));
  e.endTs = end;
  e.realMs = std::max<int64_t>(0, sat_sub(sat_sub(end, e.startTs), e.pausedMs));
  e.end = why;
  r.log.push_back(std::move(e));
  r.open.reset();
}

json timer_json(const MatchState& st, int id, int64_t now) {
  static const char* const kIds[] = {"A", "B", "N"};
  const SideTimer& t = st.ring.timers[id];
  const int64_t length = timer_length_ms(st, id), left = timer_left_ms(st, id, now);
  const bool up = id == TimerN && st.ring.timerSettings.neutralUp;
  const char* state = t.running ? "running" : t.endedTs ? "ended" : t.leftMs && *t.leftMs < length ? "stopped" : "idle";
  const int64_t shown = up ? std::max<int64_t>(0, length - left) / 1000 : left / 1000 + (left % 1000 ? 1 : 0);
  json j = json::object();
  j["id"] = kIds[id];
  j["state"] = state;
  j["mode"] = up ? "up" : "down";
  j["lengthMs"] = length;
  j["timeLeftMs"] = left;
  j["display"] = fmt(shown);
  j["endTs"] = t.running ? t.endTs : 0;
  j["endedTs"] = t.endedTs;
  return j;
}

}  // namespace

bool is_ring_action(const std::string& action) {
  return one_of(action, {"result", "clearResult", "timerStart", "timerStop", "timerReset", "timerSettings", "undo",
                         "skipRest"});
}

RingTurn::RingTurn(const MatchState& st, int64_t now, std::string action)
    : mark_{static_cast<int>(st.phase), st.currentRound, clock_left(st, now), st.phaseEndTs},
      now_(now),
      action_(std::move(action)) {
  // A standing result holds the clock: nothing starts or resumes it until the
  // result is cleared (or undone, or the bout goes back to round 1).
  if (st.ring.result && (action_ == "start" || action_ == "resume")) allowed_ = false;
  if (undoable(action_)) {
    auto copy = std::make_shared<MatchState>(st);
    copy->ring.undo.clear();
    before_ = std::move(copy);
  }
}

void RingTurn::finish(MatchState& st) {
  if (action_ == "undo") return;  // the log came back with the rest of the state
  RingState& r = st.ring;
  const Phase was = static_cast<Phase>(mark_.phase), is = st.phase;
  if (r.open) {
    LogEntry& e = r.open->entry;
    // A recorded result ends the round or rest where it stands.
    const bool result_now = action_ == "result" && r.result && r.result->ts == now_;
    const bool same = !result_now &&
                      (e.type == "combat" ? combat(was) && combat(is) && st.currentRound == mark_.round
                                          : was == Phase::Rest && is == Phase::Rest);
    if (same) {
      if (was == Phase::Running && is == Phase::Paused) {
        e.pauses += 1;
        r.open->pausedSince = now_;
      } else if (was == Phase::Paused && is == Phase::Running && r.open->pausedSince) {
        e.pausedMs = sat_add(e.pausedMs, std::max<int64_t>(0, sat_sub(now_, *r.open->pausedSince)));
        r.open->pausedSince.reset();
      }
      e.adjustMs = sat_add(e.adjustMs, sat_sub(clock_left(st, now_), mark_.leftMs));
    } else if (action_ == "tick") {
      close_open(r, mark_.phaseEndTs, "time");  // the step comes at (or just after) the deadline
    } else {
      close_open(r, now_, action_ == "skipRest" ? "skip" : result_now ? "result" : "stop");
    }
  }
  if (!r.open && (is == Phase::Running || is == Phase::Rest)) {
    OpenSegment seg;
    seg.entry.type = is == Phase::Rest ? "rest" : "combat";
    seg.entry.round = st.currentRound;
    seg.entry.startTs = now_;
    r.open = std::move(seg);
  }
  if (action_ == "stop" || action_ == "reset") {
    // Back to round 1: a new bout, with no result and no side timer running.
    r.result.reset();
    r.timers = {};
  }
  if (action_ == "reset") {
    r.log.clear();
    r.open.reset();
  }
  if (before_ && changed(*before_, st, action_, now_)) push_undo(r, action_, now_, std::move(before_));
}

void remember_for_undo(MatchState& st, const std::string& label, int64_t now) {
  auto copy = std::make_shared<MatchState>(st);
  copy->ring.undo.clear();
  push_undo(st.ring, label, now, std::move(copy));
}

void do_ring_action(MatchState& st, int64_t now, const std::string& action, const json& params) {
  if (action == "result") action_result(st, now, params);
  else if (action == "clearResult") st.ring.result.reset();
  else if (action == "timerStart") action_timer_start(st, now, params);
  else if (action == "timerStop") {
    if (auto id = timer_id(params)) stop_timer(st.ring.timers[*id], now);
  } else if (action == "timerReset") {
    if (auto id = timer_id(params)) st.ring.timers[*id] = SideTimer{};
  } else if (action == "timerSettings") action_timer_settings(st, params);
  else if (action == "undo") action_undo(st, now, params);
  else if (action == "skipRest") {
    if (st.phase == Phase::Rest) end_rest(st);
  }
}

void ring_tick(MatchState& st, int64_t now) {
  for (auto& t : st.ring.timers)
    if (t.running && t.endTs <= now) {
      t.running = false;
      t.leftMs = 0;
      t.endedTs = t.endTs;
    }
}

std::optional<int64_t> bout_deadline(const MatchState& st) {
  std::optional<int64_t> d = phase_deadline(st);
  for (const auto& t : st.ring.timers)
    if (t.running && (!d || t.endTs < *d)) d = t.endTs;
  return d;
}

int64_t timer_length_ms(const MatchState& st, int id) {
  return id == TimerN ? st.ring.timerSettings.neutralMs : st.ring.timerSettings.injuryMs;
}

int64_t timer_left_ms(const MatchState& st, int id, int64_t now) {
  const SideTimer& t = st.ring.timers[id];
  if (t.running) return std::max<int64_t>(0, sat_sub(t.endTs, now));
  if (t.endedTs) return 0;
  return t.leftMs.value_or(timer_length_ms(st, id));
}

json result_json(const MatchState& st) {
  if (!st.ring.result) return nullptr;
  const BoutResult& b = *st.ring.result;
  json result = json::object();
  result["winner"] = b.winner;
  result["method"] = b.method;
  result["text"] = b.text;
  result["round"] = b.round;
  result["timeMs"] = b.timeMs;
  result["display"] = fmt(b.timeMs / 1000 + (b.timeMs % 1000 ? 1 : 0));
  result["elapsedMs"] = b.elapsedMs;
  result["elapsed"] = fmt(b.elapsedMs / 1000);
  result["ts"] = b.ts;
  return result;
}

json log_entry_json(const LogEntry& e) {
  json j = json::object();
  j["type"] = e.type;
  j["round"] = e.round;
  j["realMs"] = e.realMs;
  j["pauses"] = e.pauses;
  j["pausedMs"] = e.pausedMs;
  j["adjustMs"] = e.adjustMs;
  j["startTs"] = e.startTs;
  j["endTs"] = e.endTs;
  j["end"] = e.end;
  return j;
}

void bout_ring_json(const MatchState& st, int64_t now, json::object_t& o) {
  const RingState& r = st.ring;
  o.emplace_back("result", result_json(st));
  json timers = json::array();
  for (int id : {TimerA, TimerB, TimerN}) timers.push_back(timer_json(st, id, now));
  o.emplace_back("timers", std::move(timers));
  json ts = json::object();
  ts["injuryMs"] = r.timerSettings.injuryMs;
  ts["neutralMs"] = r.timerSettings.neutralMs;
  ts["neutralMode"] = r.timerSettings.neutralUp ? "up" : "down";
  ts["pauseClock"] = r.timerSettings.pauseClock;
  o.emplace_back("timerSettings", std::move(ts));
  json undo = nullptr;
  if (!r.undo.empty() && sat_sub(now, r.undo.back().ts) < UNDO_MS) {
    const UndoEntry& u = r.undo.back();
    undo = json::object();
    undo["id"] = u.id;
    undo["what"] = u.what;
    undo["ts"] = u.ts;
    undo["expiresTs"] = sat_add(u.ts, UNDO_MS);
  }
  o.emplace_back("undo", std::move(undo));
  json log = json::array();
  for (const LogEntry& e : r.log) log.push_back(log_entry_json(e));
  o.emplace_back("log", std::move(log));
}

}  // namespace tavrin
