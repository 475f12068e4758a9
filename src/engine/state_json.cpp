// The match state as JSON and back.
#include "engine/state_json.h"

#include <algorithm>
#include <stdexcept>

#include "engine/action_log.h"
#include "engine/card_ops.h"
#include "engine/judging.h"
#include "engine/ring.h"
#include "engine/values.h"
#include "util/safe_text.h"

namespace tavrin {

namespace {

// Thrown by the readers below, usually with the key at fault as its text. state_from_json catches
// it and returns nullopt, so neither the type nor the text leaves this file.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Looks up a required member: a missing key throws, while a member holding null is returned for
// the caller to judge. The reference points into j, which must outlive it.
const json& member(const json& j, const char* key) {
  if (!j.is_object()) throw Bad("not an object");
  auto it = j.find(key);
  if (it == j.end()) throw Bad(key);
  return *it;
}
// Both bounds are inclusive, and a value outside them refuses the file instead of being clamped. A
// number written with a fraction, such as 5.0, is refused too, since the parser keeps it as a
// float.
int64_t int_of(const json& j, const char* key, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX) {
  const json& v = member(j, key);
  if (!v.is_number_integer()) throw Bad(key);
  int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) throw Bad(key);
  return n;
}
std::optional<int64_t> opt_int_of(const json& j, const char* key, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX) {
  const json& v = member(j, key);
  if (v.is_null()) return std::nullopt;
  return int_of(j, key, lo, hi);
}

// Most time a round clock holds.
constexpr int64_t kMaxLeftMs = ROUND_MAX_S * 1000;
bool bool_of(const json& j, const char* key) {
  const json& v = member(j, key);
  if (!v.is_boolean()) throw Bad(key);
  return v.get<bool>();
}
std::string text_of(const json& j, const char* key) {
  const json& v = member(j, key);
  if (!v.is_string()) throw Bad(key);
  return v.get<std::string>();
}
// Two checks in turn: card_text_ok judges the raw value, then text_of insists on a string, so a
// value of another kind is refused whatever the first check accepts.
std::string card_text_of(const json& j, const char* key) {
  if (!card_text_ok(member(j, key), true)) throw Bad(key);
  return text_of(j, key);
}

// Reverses phase_name by comparing the text with the name of each listed phase, so both directions
// share one set of names. A phase added to the enum must join this list, or a file saved in it is
// refused.
Phase phase_of(const std::string& s) {
  for (Phase p : {Phase::Ready, Phase::Running, Phase::Paused, Phase::Rest, Phase::Ended})
    if (s == phase_name(p)) return p;
  throw Bad("phase");
}

json corner_to(const Corner& c) {
  return json{{"name", c.name}, {"color", c.color}, {"pts", c.pts}, {"warn", c.warn}, {"pen", c.pen}};
}
Corner corner_from(const json& j) {
  Corner c;
  // What the file says passes the checks an action's would: no control
  // characters in a name, a colour only as a CSS colour value (else the
  // corner's colour stays unset and the pages use their own).
  c.name = strip_controls(card_text_of(j, "name"));
  c.color = card_text_of(j, "color");
  if (!is_css_color(c.color)) c.color.clear();
  c.pts = int_of(j, "pts", 0);
  c.warn = int_of(j, "warn", 0);
  c.pen = int_of(j, "pen", 0);
  return c;
}

json scores_to(const RoundScores& s) {
  return json{{"round", s.round}, {"ptsA", s.ptsA}, {"warnA", s.warnA}, {"penA", s.penA},
              {"ptsB", s.ptsB},   {"warnB", s.warnB}, {"penB", s.penB}};
}
RoundScores scores_from(const json& j) {
  RoundScores s;
  s.round = int_of(j, "round", 0);
  s.ptsA = int_of(j, "ptsA", 0);
  s.warnA = int_of(j, "warnA", 0);
  s.penA = int_of(j, "penA", 0);
  s.ptsB = int_of(j, "ptsB", 0);
  s.warnB = int_of(j, "warnB", 0);
  s.penB = int_of(j, "penB", 0);
  return s;
}

// Reads an array by passing each element to the callback, in order. The callback reports a bad
// element by throwing, so one bad element refuses the whole array and with it the file. An empty
// array is valid and gives an empty vector.
template <class T, class F>
std::vector<T> array_of(const json& j, const char* key, F&& each) {
  const json& a = member(j, key);
  if (!a.is_array()) throw Bad(key);
  std::vector<T> out;
  out.reserve(a.size());
  for (const auto& e : a) out.push_back(each(e));
  return out;
}

json card_to(const CardState& c) {
  json log = json::object();
  log["startTs"] = c.log.startTs;
  json actions = json::array();
  for (const auto& a : c.log.actions) actions.push_back(json{{"ts", a.ts}, {"action", a.action}, {"params", a.params}});
  log["actions"] = std::move(actions);
  json scores = json::array();
  for (const auto& s : c.log.scores) scores.push_back(scores_to(s));
  log["scores"] = std::move(scores);
  log["logged"] = c.log.logged;
  log["finishedSeen"] = c.log.finished_seen;
  log["resultSeenTs"] = c.log.result_seen_ts;
  return json{{"number", c.number}, {"pos", c.pos}, {"announce", c.announce}, {"loaded", c.loaded}, {"records", c.records},
              {"log", std::move(log)}};
}
// Fills c in place, so a throw halfway leaves it partly changed; state_from_json then drops the
// whole state it belongs to.
void card_from(const json& j, CardState& c) {
  c.number = int_of(j, "number", 1);
  c.pos = int_of(j, "pos", 0);
  c.announce = bool_of(j, "announce");
  c.loaded = bool_of(j, "loaded");
  c.records = array_of<std::string>(j, "records", [](const json& e) {
    if (!e.is_string()) throw Bad("records");
    return e.get<std::string>();
  });
  const json& log = member(j, "log");
  c.log.startTs = int_of(log, "startTs");
  c.log.actions = array_of<ActionLog>(log, "actions", [](const json& e) {
    ActionLog a;
    a.ts = int_of(e, "ts");
    a.action = text_of(e, "action");
    a.params = member(e, "params");
    if (!a.params.is_object()) throw Bad("params");
    return a;
  });
  bound_action_log(c.log);  // a file holds no more than a running bout would
  // "periods" and "open" of files from before the ring's log was the one
  // account of real times are left unread.
  c.log.scores = array_of<RoundScores>(log, "scores", scores_from);
  // -1 marks a file without this member. It cannot come from the file, where the lowest accepted
  // value is 0, and state_from_json replaces it once the ring's log is read.
  c.log.logged = log.contains("logged") ? int_of(log, "logged", 0) : -1;
  c.log.finished_seen = bool_of(log, "finishedSeen");
  c.log.result_seen_ts = log.contains("resultSeenTs") ? int_of(log, "resultSeenTs") : 0;
}

// The ring: the result, the side timers, their settings and the log of real
// times. Undo offers are not kept: they last 10 s and a restart outlives them.
LogEntry log_entry_from(const json& j) {
  // Reads both the entries of the ring's log and the entry inside the open segment, so a rule
  // changed here applies to both.
  LogEntry e;
  e.type = text_of(j, "type");
  if (e.type != "combat" && e.type != "rest") throw Bad("type");
  e.round = int_of(j, "round", 0, 99);
  e.realMs = int_of(j, "realMs", 0);
  e.pauses = int_of(j, "pauses", 0);
  e.pausedMs = int_of(j, "pausedMs", 0);
  e.adjustMs = int_of(j, "adjustMs");
  e.startTs = int_of(j, "startTs", 0);
  e.endTs = int_of(j, "endTs", 0);
  e.end = text_of(j, "end");
  return e;
}

// Written as the snapshot shows them (the texts shown are read back from the
// figures).
json ring_to(const MatchState& st) {
  const RingState& r = st.ring;
  json j = json::object();
  // result_json and log_entry_json also set the file's format: the members that ring_from and
  // log_entry_from require must stay in their output, or saved files would no longer load.
  j["result"] = result_json(st);
  json timers = json::array();
  for (const SideTimer& t : r.timers)
    timers.push_back(json{{"running", t.running},
                          {"endTs", t.endTs},
                          {"leftMs", t.leftMs ? json(*t.leftMs) : json(nullptr)},
                          {"endedTs", t.endedTs}});
  j["timers"] = std::move(timers);
  j["timerSettings"] = json{{"injuryMs", r.timerSettings.injuryMs},
                            {"neutralMs", r.timerSettings.neutralMs},
                            {"neutralUp", r.timerSettings.neutralUp},
                            {"pauseClock", r.timerSettings.pauseClock}};
  json log = json::array();
  for (const LogEntry& e : r.log) log.push_back(log_entry_json(e));
  j["log"] = std::move(log);
  // Null stands for no open segment, and a null pausedSince inside one for no value, so ring_from
  // can tell both from a missing member, which it refuses.
  if (r.open) {
    j["open"] = json{{"entry", log_entry_json(r.open->entry)},
                     {"pausedSince", r.open->pausedSince ? json(*r.open->pausedSince) : json(nullptr)}};
  } else {
    j["open"] = nullptr;
  }
  return j;
}

// The result and the open segment may be null, which leaves r's own values in place, but their
// keys must be present.
void ring_from(const json& j, RingState& r) {
  if (const json& res = member(j, "result"); !res.is_null()) {
    BoutResult b;
    b.winner = text_of(res, "winner");
    if (b.winner != "A" && b.winner != "B" && b.winner != "draw" && b.winner != "none") throw Bad("winner");
    b.method = text_of(res, "method");
    // A method missing from RESULT_METHODS refuses the file, so taking one off that list makes
    // bouts saved with it unreadable.
    if (std::none_of(RESULT_METHODS.begin(), RESULT_METHODS.end(), [&](const char* m) { return b.method == m; }))
      throw Bad("method");
    b.text = card_text_of(res, "text");
    b.round = int_of(res, "round", 0, 99);
    b.timeMs = int_of(res, "timeMs", 0, kMaxLeftMs);
    b.elapsedMs = int_of(res, "elapsedMs", 0, kMaxLeftMs);
    b.ts = int_of(res, "ts");
    r.result = std::move(b);
  }
  const json& timers = member(j, "timers");
  // The array is matched to r.timers by position, so the sizes must be equal: a shorter one would
  // make the loop index past its end, and a longer one would lose timers unnoticed.
  if (!timers.is_array() || timers.size() != r.timers.size()) throw Bad("timers");
  for (size_t i = 0; i < r.timers.size(); ++i) {
    SideTimer& t = r.timers[i];
    t.running = bool_of(timers[i], "running");
    t.endTs = int_of(timers[i], "endTs", 0);
    t.leftMs = opt_int_of(timers[i], "leftMs", 0, SIDE_TIMER_MAX_S * 1000);
    t.endedTs = int_of(timers[i], "endedTs", 0);
  }
  const json& ts = member(j, "timerSettings");
  r.timerSettings.injuryMs = int_of(ts, "injuryMs", 1000, 3600LL * 1000);
  r.timerSettings.neutralMs = int_of(ts, "neutralMs", 1000, 3600LL * 1000);
  r.timerSettings.neutralUp = bool_of(ts, "neutralUp");
  r.timerSettings.pauseClock = bool_of(ts, "pauseClock");
  r.log = array_of<LogEntry>(j, "log", log_entry_from);
  if (const json& open = member(j, "open"); !open.is_null()) {
    OpenSegment seg;
    seg.entry = log_entry_from(member(open, "entry"));
    seg.pausedSince = opt_int_of(open, "pausedSince");
    r.open = std::move(seg);
  }
}

}  // namespace

namespace {

// The judging: the rule set, every card, the locks, deductions, knockdowns
// and the decision, so a bout that comes back keeps its judges' cards.
json judging_to(const JudgingState& g) {
  // The cards are keyed by judge and then by round; the file flattens them into one array whose
  // elements carry both keys. A judge with cards for rounds 1 and 2 gives two elements.
  // judging_from rebuilds the nesting.
  json cards = json::array();
  for (const auto& [judge, rounds] : g.cards)
    for (const auto& [round, c] : rounds)
      cards.push_back(json{{"judge", judge}, {"round", round}, {"A", c.a}, {"B", c.b}, {"ts", c.ts}});
  json deductions = json::array();
  for (const auto& [round, d] : g.deductions) deductions.push_back(json{{"round", round}, {"A", d[0]}, {"B", d[1]}});
  json decision = nullptr;
  // The decision is saved with its totals and read back as written, not worked out again from the
  // cards.
  if (g.decision) {
    json totals = json::array();
    for (const JudgeTotal& t : g.decision->totals)
      totals.push_back(json{{"judge", t.judge}, {"name", t.name}, {"A", t.a}, {"B", t.b}});
    decision = json{{"kind", g.decision->kind}, {"winner", g.decision->winner}, {"totals", std::move(totals)}};
  }
  return json{{"system", g.system},       {"cards", std::move(cards)},
              {"locked", g.locked},       {"deductions", std::move(deductions)},
              {"knockdowns", json::array({g.knockdowns[0], g.knockdowns[1]})},
              {"decision", std::move(decision)}};
}

// Fills g through its keyed containers, so two cards for the same judge and round do not fail: the
// later element replaces the earlier. The same holds for two deductions of one round, and a round
// locked twice counts once.
void judging_from(const json& j, JudgingState& g) {
  g.system = text_of(j, "system");
  if (g.system != RULES_POINTS && g.system != RULES_TEN_POINT_MUST) throw Bad("system");
  for (const json& c : array_of<json>(j, "cards", [](const json& e) { return e; }))
    g.cards[text_of(c, "judge")][int_of(c, "round", 1, 99)] =
        JudgeCard{int_of(c, "A", 0, 10), int_of(c, "B", 0, 10), int_of(c, "ts", 0)};
  for (const json& r : array_of<json>(j, "locked", [](const json& e) { return e; })) {
    if (!r.is_number_integer()) throw Bad("locked");
    g.locked.insert(r.get<int64_t>());
  }
  for (const json& d : array_of<json>(j, "deductions", [](const json& e) { return e; }))
    g.deductions[int_of(d, "round", 1, 99)] = {int_of(d, "A", 0, 10), int_of(d, "B", 0, 10)};
  const json& k = member(j, "knockdowns");
  // The size test comes before the element tests so that k[0] and k[1] exist when they are read:
  // the library does not report an index past the end of a const array.
  if (!k.is_array() || k.size() != 2 || !k[0].is_number_integer() || !k[1].is_number_integer()) throw Bad("knockdowns");
  // A negative count is raised to 0 here, where a corner's counters refuse the file: [-1, 2] loads
  // as 0 and 2.
  g.knockdowns = {std::max<int64_t>(0, k[0].get<int64_t>()), std::max<int64_t>(0, k[1].get<int64_t>())};
  if (const json& d = member(j, "decision"); !d.is_null()) {
    Decision out;
    out.kind = text_of(d, "kind");
    out.winner = text_of(d, "winner");
    for (const json& t : array_of<json>(d, "totals", [](const json& e) { return e; }))
      out.totals.push_back(JudgeTotal{text_of(t, "judge"), text_of(t, "name"), int_of(t, "A", -1000, 1000),
                                      int_of(t, "B", -1000, 1000)});
    g.decision = std::move(out);
  }
}

}  // namespace

// Writes the members that state_from_json reads under the same keys, so the two functions change
// together. A key renamed in one alone makes files unreadable; a new member must be read as
// optional, as ring and judging are, or files saved before it are refused.
json state_to_json(const MatchState& st) {
  json j = json::object();
  j["phase"] = phase_name(st.phase);
  j["currentRound"] = st.currentRound;
  j["totalRounds"] = st.totalRounds;
  j["roundDuration"] = st.roundDuration;
  j["restDuration"] = st.restDuration;
  j["totalTime"] = st.totalTime;
  j["timerColor"] = st.timerColor;
  j["timerFont"] = st.timerFont;
  j["bgType"] = st.bgType;
  j["bgColor"] = st.bgColor;
  json history = json::array();
  for (const auto& h : st.history) history.push_back(json{{"label", h.label}, {"duration", h.duration}, {"type", h.type}});
  j["history"] = std::move(history);
  j["finished"] = st.finished;
  j["phaseEndTs"] = st.phaseEndTs;
  j["pausedRemainingMs"] = st.pausedRemainingMs ? json(*st.pausedRemainingMs) : json(nullptr);
  j["flashEndTs"] = st.flashEndTs;
  j["prePausePhase"] = st.prePausePhase ? json(phase_name(*st.prePausePhase)) : json(nullptr);
  j["exportEnabled"] = st.exportEnabled;
  j["exportFormats"] = st.exportFormats;
  j["countMode"] = st.countMode;
  j["advMode"] = st.advMode;
  j["coins"] = json{{"A", corner_to(st.coinA)}, {"B", corner_to(st.coinB)}};
  j["coinsTs"] = st.coinsTs ? json(*st.coinsTs) : json(nullptr);
  j["card"] = card_to(st.card);
  j["ring"] = ring_to(st);
  j["judging"] = judging_to(st.judging);
  return j;
}

// All or nothing: members are read into a local state that is returned only if no reader throws.
// The catch takes every exception, so the json library's own type errors end as nullopt too, not
// just Bad.
std::optional<MatchState> state_from_json(const json& j) {
  try {
    MatchState st;
    st.phase = phase_of(text_of(j, "phase"));
    st.currentRound = int_of(j, "currentRound", 1, 99);
    st.totalRounds = int_of(j, "totalRounds", 1, 99);
    st.roundDuration = int_of(j, "roundDuration", 10, ROUND_MAX_S);
    st.restDuration = int_of(j, "restDuration", 0, 3600);
    st.totalTime = int_of(j, "totalTime", 0, ROUND_MAX_S);
    // A value that is not a CSS colour leaves the default colour in place, but the member must
    // exist. The is_string test has to come first, since get_ref throws on another kind and would
    // refuse the file.
    if (const json& v = member(j, "timerColor"); v.is_string() && is_css_color(v.get_ref<const std::string&>())) st.timerColor = v;
    st.timerFont = member(j, "timerFont");
    st.bgType = member(j, "bgType");
    if (const json& v = member(j, "bgColor"); v.is_string() && is_css_color(v.get_ref<const std::string&>())) st.bgColor = v;
    st.history = array_of<HistoryEntry>(j, "history", [](const json& e) {
      return HistoryEntry{text_of(e, "label"), text_of(e, "duration"), text_of(e, "type")};
    });
    st.finished = bool_of(j, "finished");
    // An absolute time, restored as saved. It is not shifted here for the time between saving and
    // loading: a phase with 60 s left when saved has 40 s left 20 s later.
    st.phaseEndTs = int_of(j, "phaseEndTs", 0);
    st.pausedRemainingMs = opt_int_of(j, "pausedRemainingMs", 0, kMaxLeftMs);
    st.flashEndTs = int_of(j, "flashEndTs", 0);
    if (const json& p = member(j, "prePausePhase"); p.is_null()) st.prePausePhase.reset();
    else st.prePausePhase = phase_of(text_of(j, "prePausePhase"));
    st.exportEnabled = bool_of(j, "exportEnabled");
    st.exportFormats = array_of<std::string>(j, "exportFormats", [](const json& e) {
      if (!e.is_string()) throw Bad("exportFormats");
      return e.get<std::string>();
    });
    st.countMode = text_of(j, "countMode");
    if (st.countMode != "countdown" && st.countMode != "countup") throw Bad("countMode");
    st.advMode = bool_of(j, "advMode");
    const json& coins = member(j, "coins");
    st.coinA = corner_from(member(coins, "A"));
    st.coinB = corner_from(member(coins, "B"));
    st.coinsTs = opt_int_of(j, "coinsTs");
    card_from(member(j, "card"), st.card);
    // A file written before the ring's state was kept has none: its defaults.
    if (j.contains("ring")) ring_from(j["ring"], st.ring);
    // The same for the judging (the panel is the device store's, set anew).
    if (j.contains("judging")) judging_from(j["judging"], st.judging);
    // Runs after both the card and the ring are read, since it ties one to the other: logged may
    // not exceed the number of entries in the ring's log. With 12 entries, the -1 of an absent
    // member and a saved 15 both become 12, while 5 stays. Without a ring in the file, logged
    // follows the default log's size in the same way.
    const int64_t entries = static_cast<int64_t>(st.ring.log.size());
    if (st.card.log.logged < 0 || st.card.log.logged > entries) st.card.log.logged = entries;
    return st;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tavrin
