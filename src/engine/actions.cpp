// Control actions: the one way an operator changes the match.
#include <stdexcept>

#include "engine/engine.h"
#include "engine/values.h"
#include "exports/export_dir.h"

namespace tavrin {

const std::set<std::string> VALID_ACTIONS = {"start", "stop", "pause", "resume", "reset", "adjustTime",
                                             "settings", "style", "setCountMode", "setCoins", "score", "export", "exportConfig"};

namespace {

constexpr size_t kMaxKey = 64;
constexpr size_t kMaxText = 512;
constexpr size_t kMaxElement = 64;
constexpr int64_t kMinRound = 10;
constexpr int64_t kMinAdjustedMs = 5000;

// Thrown to end an action at the point where a parameter cannot be used.
struct ActionFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const json* find(const json& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

bool is_short_text(const json& v, size_t max) {
  return v.is_string() && utf8_length(v.get_ref<const std::string&>()) <= max;
}

// A round length is usable only while a deadline computed from it fits in 64
// bits: now + length * 1000.
std::optional<int64_t> usable_round_length(Service& svc, std::optional<int64_t> seconds) {
  if (!seconds) return std::nullopt;
  int64_t v = *seconds < kMinRound ? kMinRound : *seconds;
  auto span = checked_mul(v, 1000);
  if (!span || !checked_add(ms(svc), *span)) return std::nullopt;
  return v;
}

int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

void back_to_ready(MatchState& st) {
  st.phase = "ready";
  st.currentRound = 1;
  st.totalTime = st.roundDuration;
  st.finished = false;
  st.pausedRemainingMs.reset();
}

void action_start(Service& svc) {
  MatchState& st = svc.st;
  const bool new_match = st.phase == "ended" && st.finished;
  if (st.phase != "ready" && !new_match) return;
  if (new_match) st.currentRound = 1;
  start_round(svc);
}

void action_pause(Service& svc) {
  MatchState& st = svc.st;
  if (st.phase != "running") return;
  int64_t left = sat_sub(st.phaseEndTs, ms(svc));
  st.pausedRemainingMs = left < 0 ? 0 : left;
  st.prePausePhase = "running";
  st.phase = "paused";
}

void action_resume(Service& svc) {
  MatchState& st = svc.st;
  if (st.phase != "paused") return;
  auto end = checked_add(ms(svc), st.pausedRemainingMs.value_or(0));
  if (!end) throw ActionFailed("deadline out of range");
  st.phaseEndTs = *end;
  st.phase = st.prePausePhase.value_or("running");
  st.pausedRemainingMs.reset();
}

void action_adjust_time(Service& svc, const json& params) {
  MatchState& st = svc.st;
  int64_t delta = 0;
  if (const json* d = find(params, "delta")) {
    auto v = to_int(*d);
    if (!v) return;
    delta = *v;
  }
  const int64_t now = ms(svc);
  if (st.phase == "ready") {
    auto sum = checked_add(st.roundDuration, delta);
    auto len = usable_round_length(svc, sum);
    if (!len) return;
    st.roundDuration = *len;
    st.totalTime = st.roundDuration;
  } else if (st.phase == "paused" || st.phase == "running" || st.phase == "rest") {
    auto delta_ms = checked_mul(delta, 1000);
    if (!delta_ms) return;
    int64_t left;
    if (st.phase == "paused") {
      left = st.pausedRemainingMs.value_or(0);
    } else {
      left = sat_sub(st.phaseEndTs, now);
      if (left < 0) left = 0;
    }
    auto adjusted = checked_add(left, *delta_ms);
    if (!adjusted) return;
    int64_t next = *adjusted < kMinAdjustedMs ? kMinAdjustedMs : *adjusted;
    // The deadline made from it (now, or at resume) must fit as well.
    auto end = checked_add(now, next);
    if (!end) return;
    if (st.phase == "paused") st.pausedRemainingMs = next;
    else st.phaseEndTs = *end;
  }
}

void action_settings(Service& svc, const json& params) {
  MatchState& st = svc.st;
  const json* dsec = find(params, "durationSec");
  const json* dmin = find(params, "duration");
  if (dsec && is_true(*dsec)) {
    if (auto len = usable_round_length(svc, to_int(*dsec))) st.roundDuration = *len;
  } else if (dmin && is_true(*dmin)) {
    auto minutes = to_int(*dmin);
    auto secs = minutes ? checked_mul(*minutes, 60) : std::nullopt;
    if (auto len = usable_round_length(svc, secs)) st.roundDuration = *len;
  }
  if (const json* r = find(params, "rounds"); r && is_true(*r)) {
    if (auto v = to_int(*r)) st.totalRounds = clamp(*v, 1, 99);
  }
  if (const json* r = find(params, "rest")) {
    if (auto v = to_int(*r)) st.restDuration = clamp(*v, 0, 3600);
  }
  if (st.phase == "ready") st.totalTime = st.roundDuration;
}

void action_style(Service& svc, const json& params) {
  MatchState& st = svc.st;
  if (const json* v = find(params, "color")) st.timerColor = *v;
  if (const json* v = find(params, "font")) st.timerFont = *v;
  if (const json* v = find(params, "bgType")) st.bgType = *v;
  if (const json* v = find(params, "bgColor")) st.bgColor = *v;
}

void action_set_count_mode(Service& svc, const json& params) {
  const json* m = find(params, "mode");
  if (!m) {
    svc.st.countMode = "countdown";
    return;
  }
  if (!m->is_string()) return;
  const auto& mode = m->get_ref<const std::string&>();
  if (mode == "countdown" || mode == "countup") svc.st.countMode = mode;
}

void update_corner(Corner& c, const json& in) {
  if (const json* v = find(in, "name"); v && is_short_text(*v, 64)) c.name = v->get<std::string>();
  if (const json* v = find(in, "color"); v && is_short_text(*v, 64)) c.color = v->get<std::string>();
  for (auto [key, field] : {std::pair{"pts", &c.pts}, std::pair{"warn", &c.warn}, std::pair{"pen", &c.pen}}) {
    if (const json* v = find(in, key)) {
      if (auto n = to_int(*v)) *field = *n < 0 ? 0 : *n;
    }
  }
}

void action_set_coins(Service& svc, const json& params) {
  MatchState& st = svc.st;
  const json* adv = find(params, "advMode");
  st.advMode = adv ? is_true(*adv) : false;
  if (const json* coins = find(params, "coins"); coins && coins->is_object()) {
    if (const json* a = find(*coins, "A"); a && a->is_object()) update_corner(st.coinA, *a);
    if (const json* b = find(*coins, "B"); b && b->is_object()) update_corner(st.coinB, *b);
  }
  // coinsTs is applied even when "coins" is not an object: only the corners
  // depend on it.
  if (const json* ts = find(params, "coinsTs")) {
    if (auto v = to_int(*ts)) st.coinsTs = *v;
  }
}

// One counter of one corner moves by delta, applied here under LOCK, so taps
// from several devices add up instead of one whole-corner write overwriting
// another. Counters stay at 0 or above; coinsTs takes the service's time.
void action_score(Service& svc, const json& params) {
  const json* corner = find(params, "corner");
  const json* field = find(params, "field");
  const json* delta = find(params, "delta");
  if (!corner || !field || !delta || !corner->is_string() || !field->is_string()) return;
  Corner* c = *corner == "A" ? &svc.st.coinA : *corner == "B" ? &svc.st.coinB : nullptr;
  int64_t Corner::*counter = *field == "pts" ? &Corner::pts : *field == "warn" ? &Corner::warn
                             : *field == "pen" ? &Corner::pen : nullptr;
  auto d = to_int(*delta);
  if (!c || !counter || !d) return;
  auto sum = checked_add(c->*counter, *d);  // a counter is never negative: only a rise can overflow
  if (!sum) return;
  c->*counter = *sum < 0 ? 0 : *sum;
  svc.st.coinsTs = ms(svc);
}

void action_export(Service& svc, const json& params) {
  MatchState& st = svc.st;
  if (const json* e = find(params, "enabled")) st.exportEnabled = is_true(*e);
  if (const json* f = find(params, "formats")) {
    if (f->is_array()) {
      std::vector<std::string> kept;
      for (const auto& el : *f) {
        if (!el.is_string()) continue;
        const auto& s = el.get_ref<const std::string&>();
        if (s == "json" || s == "xml" || s == "txt" || s == "csv") kept.push_back(s);
      }
      st.exportFormats = std::move(kept);
    } else if (f->is_string()) {
      // Taken character by character: no single character is a format name.
      st.exportFormats.clear();
    } else {
      throw ActionFailed("formats");
    }
  }
  if (const json* d = find(params, "exportDir"); d && d->is_string()) {
    std::string_view dir = trim_blanks(d->get_ref<const std::string&>());
    if (!dir.empty()) set_export_dir(svc, std::string(dir));  // result not reported to the sender
  }
}

}  // namespace

json validate_params(const json& params) {
  json out = json::object();
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    if (utf8_length(key) > kMaxKey) continue;
    if (v.is_string()) {
      if (utf8_length(v.get_ref<const std::string&>()) > kMaxText) continue;
      out[key] = v;
    } else if (v.is_array()) {
      json kept = json::array();
      for (const auto& el : v)
        if (is_short_text(el, kMaxElement)) kept.push_back(el);
      out[key] = std::move(kept);
    } else if (v.is_object()) {
      if (key == "coins") out[key] = v;
    } else {
      out[key] = v;
    }
  }
  return out;
}

void do_action(Service& svc, const std::string& action, const json& params) {
  MatchState& st = svc.st;
  if (action == "start") action_start(svc);
  else if (action == "stop") back_to_ready(st);
  else if (action == "pause") action_pause(svc);
  else if (action == "resume") action_resume(svc);
  else if (action == "reset") {
    back_to_ready(st);
    st.history.clear();
  } else if (action == "adjustTime") action_adjust_time(svc, params);
  else if (action == "settings") action_settings(svc, params);
  else if (action == "style") action_style(svc, params);
  else if (action == "setCountMode") action_set_count_mode(svc, params);
  else if (action == "setCoins") action_set_coins(svc, params);
  else if (action == "score") action_score(svc, params);
  else if (action == "export" || action == "exportConfig") action_export(svc, params);
}

void apply_action(Service& svc, const json& action, const json& params) {
  if (!action.is_string()) return;
  const std::string& name = action.get_ref<const std::string&>();
  if (!VALID_ACTIONS.count(name)) return;
  try {
    json clean = validate_params(params);
    std::lock_guard<std::recursive_mutex> g(svc.LOCK);
    do_action(svc, name, clean);
  } catch (...) {
    // A failed action keeps what it had changed and is otherwise dropped.
  }
  svc.wake_tick_loop();
}

}  // namespace tavrin
