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
// Offers open at once (several devices tap within the window) and the
// changes kept to tell whether one is blocked.
constexpr size_t kMaxUndo = 64;
constexpr size_t kMaxChanges = 256;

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
  return one_of(action,
                {"score", "setCoins", "stop", "reset", "settings", "result", "skipRest", "nextBout", "newBout"});
}

constexpr Touched kCounters = kTouchPtsA | kTouchWarnA | kTouchPenA | kTouchPtsB | kTouchWarnB | kTouchPenB;

// What an action outside the undoable list touches when it runs, by its name
// (no copy of the state is made for those).
Touched touched_by_name(const std::string& action) {
  if (one_of(action, {"start", "pause", "resume", "adjustTime", "timerStart", "timerStop", "timerReset",
                      "timerSettings"}))
    return kTouchClock;
  if (action == "clearResult") return kTouchResult;
  if (action == "recoveryAccept") return kTouchAll;
  return 0;
}

bool same_timer(const SideTimer& a, const SideTimer& b) {
  return a.running == b.running && a.endTs == b.endTs && a.leftMs == b.leftMs && a.endedTs == b.endedTs;
}

bool same_entry(const LogEntry& a, const LogEntry& b) {
  return a.type == b.type && a.round == b.round && a.realMs == b.realMs && a.pauses == b.pauses &&
         a.pausedMs == b.pausedMs && a.adjustMs == b.adjustMs && a.startTs == b.startTs && a.endTs == b.endTs &&
         a.end == b.end;
}

// The clock part: everything an undo of a clock change puts back.
bool same_clock(const MatchState& a, const MatchState& b) {
  if (a.phase != b.phase || a.currentRound != b.currentRound || a.totalRounds != b.totalRounds ||
      a.roundDuration != b.roundDuration || a.restDuration != b.restDuration || a.totalTime != b.totalTime ||
      a.finished != b.finished || a.phaseEndTs != b.phaseEndTs || a.pausedRemainingMs != b.pausedRemainingMs ||
      a.flashEndTs != b.flashEndTs || a.prePausePhase != b.prePausePhase || a.history.size() != b.history.size() ||
      a.card.number != b.card.number || a.card.pos != b.card.pos || a.card.loaded != b.card.loaded)
    return false;
  for (size_t i = 0; i < a.history.size(); ++i)
    if (a.history[i].label != b.history[i].label || a.history[i].type != b.history[i].type) return false;
  for (size_t i = 0; i < a.ring.timers.size(); ++i)
    if (!same_timer(a.ring.timers[i], b.ring.timers[i])) return false;
  const TimerSettings &x = a.ring.timerSettings, &y = b.ring.timerSettings;
  if (x.injuryMs != y.injuryMs || x.neutralMs != y.neutralMs || x.neutralUp != y.neutralUp ||
      x.pauseClock != y.pauseClock)
    return false;
  if (a.ring.log.size() != b.ring.log.size() || a.ring.open.has_value() != b.ring.open.has_value()) return false;
  for (size_t i = 0; i < a.ring.log.size(); ++i)
    if (!same_entry(a.ring.log[i], b.ring.log[i])) return false;
  if (a.ring.open && (!same_entry(a.ring.open->entry, b.ring.open->entry) ||
                      a.ring.open->pausedSince != b.ring.open->pausedSince))
    return false;
  return true;
}

bool same_result(const std::optional<BoutResult>& a, const std::optional<BoutResult>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->winner == b->winner && a->method == b->method && a->text == b->text && a->round == b->round &&
         a->timeMs == b->timeMs && a->elapsedMs == b->elapsedMs && a->ts == b->ts;
}

// Puts back the parts `t` of the bout as they were in `b`.
void restore_parts(MatchState& st, const MatchState& b, Touched t, int64_t now) {
  bool corners = false;
  auto put = [&](auto& field, const auto& old, Touched bit) {
    if ((t & bit) && field != old) {
      field = old;
      corners = true;
    }
  };
  put(st.coinA.pts, b.coinA.pts, kTouchPtsA);
  put(st.coinA.warn, b.coinA.warn, kTouchWarnA);
  put(st.coinA.pen, b.coinA.pen, kTouchPenA);
  put(st.coinB.pts, b.coinB.pts, kTouchPtsB);
  put(st.coinB.warn, b.coinB.warn, kTouchWarnB);
  put(st.coinB.pen, b.coinB.pen, kTouchPenB);
  put(st.coinA.name, b.coinA.name, kTouchCornerA);
  put(st.coinA.color, b.coinA.color, kTouchCornerA);
  put(st.coinB.name, b.coinB.name, kTouchCornerB);
  put(st.coinB.color, b.coinB.color, kTouchCornerB);
  // Pages follow corner changes by coinsTs: a restored score is a new change.
  if (corners) st.coinsTs = now;
  if (t & kTouchResult) st.ring.result = b.ring.result;
  if (t & kTouchClock) {
    st.phase = b.phase;
    st.currentRound = b.currentRound;
    st.totalRounds = b.totalRounds;
    st.roundDuration = b.roundDuration;
    st.restDuration = b.restDuration;
    st.totalTime = b.totalTime;
    st.finished = b.finished;
    st.phaseEndTs = b.phaseEndTs;
    st.pausedRemainingMs = b.pausedRemainingMs;
    st.flashEndTs = b.flashEndTs;
    st.prePausePhase = b.prePausePhase;
    st.history = b.history;
    st.ring.timers = b.ring.timers;
    st.ring.count = b.ring.count;
    st.ring.timerSettings = b.ring.timerSettings;
    st.ring.log = b.ring.log;
    st.ring.open = b.ring.open;
    // The card's queue, its records, the last import and the recovery offer
    // are not part of the change undone, and neither is the list of actions of
    // the record (the undone one and the undo both happened). Undoing a new
    // bout puts the previous bout back at the ring, its record as it was.
    if (b.card.number != st.card.number || b.card.loaded != st.card.loaded || b.card.pos != st.card.pos) {
      st.card.number = b.card.number;
      st.card.log = b.card.log;
      st.card.pos = std::clamp<int64_t>(b.card.pos, 0, static_cast<int64_t>(st.card.queue.size()));
      st.card.loaded = b.card.loaded;
      // Its judges' cards, locks, deductions, knockdowns and decision too;
      // the judges themselves are the device store's, as they are now.
      std::vector<JudgeRef> panel = std::move(st.judging.panel);
      st.judging = b.judging;
      st.judging.panel = std::move(panel);
    } else {
      st.card.log.scores = b.card.log.scores;
      st.card.log.logged = b.card.log.logged;
      st.card.log.finished_seen = b.card.log.finished_seen;
      st.card.log.result_seen_ts = b.card.log.result_seen_ts;
    }
  }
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

void action_timer_settings(MatchState& st, int64_t now, const json& params) {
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
  // No timer holds more than its new length: a stopped one keeps at most
  // that, a running one ends at most that far from now.
  for (int id : {TimerA, TimerB, TimerN}) {
    SideTimer& t = st.ring.timers[id];
    const int64_t length = timer_length_ms(st, id);
    if (t.leftMs && *t.leftMs > length) t.leftMs = length;
    if (t.running && sat_sub(t.endTs, now) > length) t.endTs = sat_add(now, length);
  }
}

void forget_old(RingState& r, int64_t now) {
  std::erase_if(r.undo, [&](const UndoEntry& u) { return sat_sub(now, u.ts) >= UNDO_MS; });
  std::erase_if(r.changes, [&](const ChangeMark& c) { return sat_sub(now, c.ts) >= UNDO_MS; });
}

// Notes a change that older offers may overlap. Nothing to note while no
// offer is open: a later offer never overlaps an older change.
void mark_change(RingState& r, int64_t now, const std::string& device, Touched t) {
  if (!t || r.undo.empty()) return;
  if (r.changes.size() >= kMaxChanges) r.changes.erase(r.changes.begin());
  r.changes.push_back({r.nextUndoId++, now, device, t});
}

// Offers `before` for undo to `device`; the oldest goes when the list is full.
void push_undo(RingState& r, const std::string& what, int64_t now, const std::string& device, Touched t,
               std::shared_ptr<const MatchState> before) {
  forget_old(r, now);
  if (r.undo.size() >= kMaxUndo) r.undo.erase(r.undo.begin());
  const int64_t id = r.nextUndoId++;
  r.undo.push_back({id, what, now, device, t, std::move(before)});
  if (r.changes.size() >= kMaxChanges) r.changes.erase(r.changes.begin());
  r.changes.push_back({id, now, device, t});
}

// Takes back the sender's own change `id`: only the parts it touched, and
// only while no other device has changed one of them since.
void action_undo(MatchState& st, int64_t now, const json& params, const std::string& device) {
  const json* v = find(params, "id");
  auto id = v ? to_int(*v) : std::nullopt;
  if (!id) return;
  RingState& r = st.ring;
  auto it = std::find_if(r.undo.begin(), r.undo.end(), [&](const UndoEntry& u) { return u.id == *id; });
  if (it == r.undo.end() || it->device != device || sat_sub(now, it->ts) >= UNDO_MS || undo_blocked_by(r, *it))
    return;
  const UndoEntry u = *it;
  restore_parts(st, *u.before, u.touched, now);
  // The sender's own later offers over the same parts are taken back with it.
  std::erase_if(r.undo, [&](const UndoEntry& e) {
    return e.id == u.id || (e.id > u.id && e.device == device && (e.touched & u.touched));
  });
  mark_change(r, now, device, u.touched);
}

void close_open(RingState& r, int64_t end, const char* why) {
  if (!r.open) return;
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
  const bool up = id == TimerN && (st.ring.timerSettings.neutralUp || st.ring.count);
  // Stopped once started, whatever is left; idle only when never started (or reset).
  const char* state = t.running ? "running" : t.endedTs ? "ended" : t.leftMs ? "stopped" : "idle";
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
  return one_of(action, {"result", "clearResult", "timerStart", "timerStop", "timerReset", "timerSettings", "tenCount", "undo",
                         "skipRest"});
}

RingTurn::RingTurn(const MatchState& st, int64_t now, std::string action, std::string device)
    : mark_{static_cast<int>(st.phase), st.currentRound, clock_left(st, now), st.phaseEndTs},
      now_(now),
      action_(std::move(action)),
      device_(std::move(device)) {
  // A standing result holds the clock: nothing starts or resumes it until the
  // result is cleared (or undone, or a new bout begins).
  if (st.ring.result && (action_ == "start" || action_ == "resume")) allowed_ = false;
  if (undoable(action_)) {
    auto copy = std::make_shared<MatchState>(st);
    copy->ring.undo.clear();
    copy->ring.changes.clear();
    before_ = std::move(copy);
  }
}

void RingTurn::finish(MatchState& st) {
  // An undo brings the log back with the parts it restores; a recovered bout
  // brings its own.
  if (action_ == "undo" || action_ == "recoveryAccept") return;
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
}

void RingTurn::offer(MatchState& st) {
  if (action_ == "undo" || action_ == "tick") return;  // an undo notes its own change
  RingState& r = st.ring;
  forget_old(r, now_);
  if (before_) {
    const Touched t = touched_between(*before_, st);
    // A corner update is offered only when it moved a counter: names and
    // colours are typed, not tapped.
    const bool offered = action_ == "setCoins" ? (t & kCounters) != 0 : t != 0;
    if (offered) push_undo(r, action_, now_, device_, t, std::move(before_));
    else mark_change(r, now_, device_, t);
    return;
  }
  mark_change(r, now_, device_, touched_by_name(action_));
}

Touched touched_between(const MatchState& a, const MatchState& b) {
  Touched t = 0;
  auto counters = [&t](const Corner& x, const Corner& y, Touched pts, Touched warn, Touched pen, Touched text) {
    if (x.pts != y.pts) t |= pts;
    if (x.warn != y.warn) t |= warn;
    if (x.pen != y.pen) t |= pen;
    if (x.name != y.name || x.color != y.color) t |= text;
  };
  counters(a.coinA, b.coinA, kTouchPtsA, kTouchWarnA, kTouchPenA, kTouchCornerA);
  counters(a.coinB, b.coinB, kTouchPtsB, kTouchWarnB, kTouchPenB, kTouchCornerB);
  if (!same_result(a.ring.result, b.ring.result)) t |= kTouchResult;
  if (!same_clock(a, b)) t |= kTouchClock;
  return t;
}

std::optional<std::string> undo_blocked_by(const RingState& r, const UndoEntry& u) {
  for (const ChangeMark& c : r.changes)
    if (c.id > u.id && c.device != u.device && (c.touched & u.touched)) return c.device;
  return std::nullopt;
}

void close_ring_segment(RingState& r, int64_t end, const char* why) { close_open(r, end, why); }

void remember_for_undo(MatchState& st, const std::string& label, int64_t now) {
  auto copy = std::make_shared<MatchState>(st);
  copy->ring.undo.clear();
  copy->ring.changes.clear();
  push_undo(st.ring, label, now, {}, kTouchAll, std::move(copy));
}

void do_ring_action(MatchState& st, int64_t now, const std::string& action, const json& params,
                    const std::string& device) {
  if (action == "result") action_result(st, now, params);
  else if (action == "clearResult") st.ring.result.reset();
  else if (action == "timerStart") action_timer_start(st, now, params);
  else if (action == "timerStop") {
    if (auto id = timer_id(params)) stop_timer(st.ring.timers[*id], now);
  } else if (action == "timerReset") {
    if (auto id = timer_id(params)) {
      st.ring.timers[*id] = SideTimer{};
      if (*id == TimerN) st.ring.count = false;
    }
  } else if (action == "tenCount") {
    // The neutral timer from 0, counting up whole seconds to 10.
    st.ring.count = true;
    st.ring.timers[TimerN] = SideTimer{};
    action_timer_start(st, now, json{{"timer", "N"}});
  } else if (action == "timerSettings") action_timer_settings(st, now, params);
  else if (action == "undo") action_undo(st, now, params, device);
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
  if (id == TimerN && st.ring.count) return TEN_COUNT_MS;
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
  // Every open offer, oldest first, each with the device that may take it back.
  json undo = json::array();
  for (const UndoEntry& u : r.undo) {
    if (sat_sub(now, u.ts) >= UNDO_MS) continue;
    json e = json::object();
    e["id"] = u.id;
    e["what"] = u.what;
    e["device"] = u.device;
    e["ts"] = u.ts;
    e["expiresTs"] = sat_add(u.ts, UNDO_MS);
    auto blocked = undo_blocked_by(r, u);
    e["blockedBy"] = blocked ? json(*blocked) : json(nullptr);
    undo.push_back(std::move(e));
  }
  o.emplace_back("undo", std::move(undo));
  json log = json::array();
  for (const LogEntry& e : r.log) log.push_back(log_entry_json(e));
  o.emplace_back("log", std::move(log));
}

}  // namespace tavrin
