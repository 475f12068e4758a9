// Control actions.
#include "engine/actions.h"

#include <stdexcept>

#include "engine/card_ops.h"
#include "engine/judging.h"
#include "engine/phase.h"
#include "engine/ring.h"
#include "engine/values.h"
#include "util/encoding.h"
#include "util/safe_text.h"
#include "util/text.h"

namespace tavrin {

const std::set<std::string> VALID_ACTIONS = {
    "start", "stop", "pause", "resume", "reset", "adjustTime", "settings", "style", "setCountMode", "setCoins", "score",
    "export", "exportConfig",
    // ring
    "result", "clearResult", "timerStart", "timerStop", "timerReset", "timerSettings", "undo", "skipRest",
    // card
    "setQueue", "importQueue", "nextBout", "newBout", "announce", "recoveryAccept", "recoveryDecline",
    // judging
    "scorecard", "lockRound", "announceDecision", "deduction", "knockdown"};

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
// bits: now + length * 1000. It is held within ROUND_MAX_S where it is set,
// so every state can be saved and read back.
std::optional<int64_t> usable_round_length(int64_t now, std::optional<int64_t> seconds) {
  if (!seconds) return std::nullopt;
  int64_t v = *seconds < kMinRound ? kMinRound : *seconds;
  auto span = checked_mul(v, 1000);
  if (!span || !checked_add(now, *span)) return std::nullopt;
  return v > ROUND_MAX_S ? ROUND_MAX_S : v;
}

int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

void back_to_ready(MatchState& st) {
  st.phase = Phase::Ready;
  st.currentRound = 1;
  st.totalTime = st.roundDuration;
  st.finished = false;
  st.pausedRemainingMs.reset();
}

void action_start(MatchState& st, int64_t now) {
  const bool new_match = st.phase == Phase::Ended && st.finished;
  if (st.phase != Phase::Ready && !new_match) return;
  if (new_match) st.currentRound = 1;
  start_round(st, now);
}

void action_resume(MatchState& st, int64_t now) {
  if (st.phase != Phase::Paused) return;
  auto end = checked_add(now, st.pausedRemainingMs.value_or(0));
  if (!end) throw ActionFailed("deadline out of range");
  st.phaseEndTs = *end;
  st.phase = st.prePausePhase.value_or(Phase::Running);
  st.pausedRemainingMs.reset();
}

void action_adjust_time(MatchState& st, int64_t now, const json& params) {
  int64_t delta = 0;
  if (const json* d = find(params, "delta")) {
    auto v = to_int(*d);
    if (!v) return;
    delta = *v;
  }
  if (st.phase == Phase::Ready) {
    auto sum = checked_add(st.roundDuration, delta);
    auto len = usable_round_length(now, sum);
    if (!len) return;
    st.roundDuration = *len;
    st.totalTime = st.roundDuration;
  } else if (st.phase == Phase::Paused || st.phase == Phase::Running || st.phase == Phase::Rest) {
    auto delta_ms = checked_mul(delta, 1000);
    if (!delta_ms) return;
    int64_t left;
    if (st.phase == Phase::Paused) {
      left = st.pausedRemainingMs.value_or(0);
    } else {
      left = sat_sub(st.phaseEndTs, now);
      if (left < 0) left = 0;
    }
    auto adjusted = checked_add(left, *delta_ms);
    if (!adjusted) return;
    int64_t next = *adjusted < kMinAdjustedMs ? kMinAdjustedMs : *adjusted;
    // The deadline made from it (now, or at resume) must fit as well.
    if (!checked_add(now, next)) return;
    if (next > ROUND_MAX_S * 1000) next = ROUND_MAX_S * 1000;
    auto end = checked_add(now, next);
    if (!end) return;
    if (st.phase == Phase::Paused) st.pausedRemainingMs = next;
    else st.phaseEndTs = *end;
  }
}

void action_settings(MatchState& st, int64_t now, const json& params) {
  const json* dsec = find(params, "durationSec");
  const json* dmin = find(params, "duration");
  if (dsec && is_true(*dsec)) {
    if (auto len = usable_round_length(now, to_int(*dsec))) st.roundDuration = *len;
  } else if (dmin && is_true(*dmin)) {
    auto minutes = to_int(*dmin);
    auto secs = minutes ? checked_mul(*minutes, 60) : std::nullopt;
    if (auto len = usable_round_length(now, secs)) st.roundDuration = *len;
  }
  if (const json* r = find(params, "rounds"); r && is_true(*r)) {
    if (auto v = to_int(*r)) st.totalRounds = clamp(*v, 1, 99);
  }
  if (const json* r = find(params, "rest")) {
    if (auto v = to_int(*r)) st.restDuration = clamp(*v, 0, 3600);
  }
  if (const json* r = find(params, "rules"); r && r->is_string()) {
    // The rule set is the bout's: it changes only before a card is handed in.
    if ((*r == RULES_POINTS || *r == RULES_TEN_POINT_MUST) && st.judging.cards.empty() && !st.judging.decision)
      st.judging.system = r->get<std::string>();
  }
  if (st.phase == Phase::Ready) st.totalTime = st.roundDuration;
}

bool css_color_value(const json* v) { return v && v->is_string() && is_css_color(v->get_ref<const std::string&>()); }

// The colours reach the pages' style sheets: only a CSS colour value is
// taken (anything else, url() included, leaves the colour as it was).
void action_style(MatchState& st, const json& params) {
  if (const json* v = find(params, "color"); css_color_value(v)) st.timerColor = *v;
  if (const json* v = find(params, "font")) st.timerFont = *v;
  if (const json* v = find(params, "bgType")) st.bgType = *v;
  if (const json* v = find(params, "bgColor"); css_color_value(v)) st.bgColor = *v;
}

void action_set_count_mode(MatchState& st, const json& params) {
  const json* m = find(params, "mode");
  if (!m) {
    st.countMode = "countdown";
    return;
  }
  if (!m->is_string()) return;
  const auto& mode = m->get_ref<const std::string&>();
  if (mode == "countdown" || mode == "countup") st.countMode = mode;
}

void update_corner(Corner& c, const json& in) {
  // A name is kept without its control characters; a colour only as a CSS colour value.
  if (const json* v = find(in, "name"); v && is_short_text(*v, 64)) c.name = strip_controls(v->get_ref<const std::string&>());
  if (const json* v = find(in, "color"); css_color_value(v)) c.color = v->get<std::string>();
  for (auto [key, field] : {std::pair{"pts", &c.pts}, std::pair{"warn", &c.warn}, std::pair{"pen", &c.pen}}) {
    if (const json* v = find(in, key)) {
      if (auto n = to_int(*v)) *field = *n < 0 ? 0 : *n;
    }
  }
}

void action_set_coins(MatchState& st, const json& params) {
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

// One counter of one corner moves by delta, so taps from several devices add
// up instead of one whole-corner write overwriting another (the caller applies
// it under the state's lock). Counters stay at 0 or above; coinsTs takes the
// action's time.
void action_score(MatchState& st, int64_t now, const json& params) {
  const json* corner = find(params, "corner");
  const json* field = find(params, "field");
  const json* delta = find(params, "delta");
  if (!corner || !field || !delta || !corner->is_string() || !field->is_string()) return;
  Corner* c = *corner == "A" ? &st.coinA : *corner == "B" ? &st.coinB : nullptr;
  int64_t Corner::*counter = *field == "pts" ? &Corner::pts : *field == "warn" ? &Corner::warn
                             : *field == "pen" ? &Corner::pen : nullptr;
  auto d = to_int(*delta);
  if (!c || !counter || !d) return;
  auto sum = checked_add(c->*counter, *d);  // a counter is never negative: only a rise can overflow
  if (!sum) return;
  c->*counter = *sum < 0 ? 0 : *sum;
  st.coinsTs = now;
}

void action_export(MatchState& st, const json& params, ActionOutcome& out) {
  if (const json* e = find(params, "enabled")) st.exportEnabled = is_true(*e);
  if (const json* f = find(params, "formats")) {
    if (f->is_array()) {
      std::vector<std::string> kept;
      for (const auto& el : *f) {
        if (!el.is_string()) continue;
        const auto& s = el.get_ref<const std::string&>();
        if (s == "json" || s == "xml" || s == "txt" || s == "csv" || s == "fields") kept.push_back(s);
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
    if (!dir.empty()) out.export_dir = std::string(dir);  // the result is not reported to the sender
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
      // card: an imported CSV is a whole file, checked by its reader.
      const std::string& text = v.get_ref<const std::string&>();
      if (key == "csv") {
        // A file over the bound is cut one byte past it: enough for the
        // import to refuse it with its reason, never more held.
        out[key] = text.size() > kImportMax ? text.substr(0, kImportMax + 1) : text;
        continue;
      }
      if (key == "csvBase64") {
        // The same file as its bytes, for one that is not UTF-8 (a JSON text
        // cannot carry those); read as "csv" when no text came beside it.
        if (params.contains("csv")) continue;
        if (auto bytes = base64_decode(text)) {
          if (bytes->size() > kImportMax) bytes->resize(kImportMax + 1);
          out["csv"] = std::move(*bytes);
        }
        continue;
      }
      if (utf8_length(text) > kMaxText) continue;
      out[key] = v;
    } else if (v.is_array() && key == "items") {
      // card: the bouts of a queue, objects checked member by member by setQueue.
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

const std::string* action_name(const json& action) {
  if (!action.is_string()) return nullptr;
  const std::string& name = action.get_ref<const std::string&>();
  return VALID_ACTIONS.count(name) ? &name : nullptr;
}

namespace {
ActionOutcome apply_named(MatchState& st, int64_t now, const std::string& action, const json& params,
                          const std::string& device, const std::string& judge) {
  ActionOutcome out;
  if (is_ring_action(action)) do_ring_action(st, now, action, params, device);
  else if (is_judging_action(action)) do_judging_action(st, now, action, params, judge);
  else if (action == "start") action_start(st, now);
  else if (action == "stop") back_to_ready(st);
  else if (action == "pause") pause_round(st, now);
  else if (action == "resume") action_resume(st, now);
  else if (action == "reset") {
    back_to_ready(st);
    st.history.clear();
  } else if (action == "adjustTime") action_adjust_time(st, now, params);
  else if (action == "settings") action_settings(st, now, params);
  else if (action == "style") action_style(st, params);
  else if (action == "setCountMode") action_set_count_mode(st, params);
  else if (action == "setCoins") action_set_coins(st, params);
  else if (action == "score") action_score(st, now, params);
  else if (action == "export" || action == "exportConfig") action_export(st, params, out);
  // card
  else if (is_card_action(action)) do_card_action(st, now, action, params, out.card);
  return out;
}
}  // namespace

ActionOutcome do_action(MatchState& st, int64_t now, const std::string& action, const json& params,
                        const std::string& device, const std::string& judge) {
  ActionOutcome out;
  // A start or new names once the bout is over begin the next bout: the
  // record of this one is written first.
  if (begins_new_bout_before(st, action, params)) begin_new_bout(st, now, out.card, false);
  RingTurn turn(st, now, action, device);
  if (!turn.allowed()) return out;
  auto settle = [&] {
    turn.finish(st);
    // Back to round 1 is a new bout: the record of the one before first.
    if (action == "stop" || action == "reset") begin_new_bout(st, now, out.card, false);
    turn.offer(st);
  };
  try {
    ActionOutcome named = apply_named(st, now, action, params, device, judge);
    named.card.record = named.card.record ? std::move(named.card.record) : std::move(out.card.record);
    out = std::move(named);
    settle();
    return out;
  } catch (...) {
    settle();  // what the action changed before it failed is followed too
    throw;
  }
}

}  // namespace tavrin
