/*
 * Flattens a snapshot's JSON into display texts without ever failing on its shape: small lookup
 * helpers turn an absent or mistyped member into a null pointer or "", and the phase, result,
 * queue and timer builders sit on top of them. show_values picks one language's word table and
 * runs the builders in key order. ms_to_clock_move reads the same snapshot for timing instead of
 * text, and fields_export_worker hands both results to FieldsWriter. The only shared state is
 * constant tables built on first use.
 */
#include "exports/show_values.h"

#include <map>

namespace tavrin {

namespace {

// Filled by position in texts(), and the first nine members have the same type: reordering them
// here without reordering both tables would swap words with no compile error.
struct Texts {
  const char *ready, *running, *paused, *rest, *finished;
  const char *winner, *draw, *no_winner, *next;
  std::map<std::string, std::string> methods;
};

// The reference points to a static table, so it stays valid after the call. Every language but
// "en" gets the French one.
const Texts& texts(const std::string& lang) {
  static const Texts fr{"Prêt", "Combat", "Pause", "Repos", "Match terminé", "Vainqueur : ", "Match nul",
                        "Sans vainqueur", "Suivant : ",
                        {{"ko", "KO"}, {"tko", "TKO / RSC"}, {"decision", "Aux points"}, {"dq", "Disqualification"},
                         {"submission", "Soumission"}, {"retirement", "Abandon"}, {"walkover", "Forfait"},
                         {"nc", "Sans décision"}, {"other", "Autre"}}};
  static const Texts en{"Ready", "Fight", "Paused", "Rest", "Match over", "Winner: ", "Draw", "No winner", "Next: ",
                        {{"ko", "KO"}, {"tko", "TKO / RSC"}, {"decision", "Decision"}, {"dq", "Disqualification"},
                         {"submission", "Submission"}, {"retirement", "Retirement"}, {"walkover", "Walkover"},
                         {"nc", "No contest"}, {"other", "Other"}}};
  return lang == "en" ? en : fr;
}

// The pointer leads into `j` and lasts only as long as `j` does, unchanged. Asking a non-object
// gives null, so lookups can be chained through a JSON null or a scalar.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Zero gives "0", not "", so a score of 0 stays visible; floats, booleans and null give "".
std::string text_of(const json* v) {
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  return "";
}

std::string text_at(const json& j, std::initializer_list<const char*> path) {
  const json* v = &j;
  for (const char* k : path) {
    v = member(*v, k);
    if (!v) return "";
  }
  return text_of(v);
}

std::string phase_text(const json& snap, const Texts& t) {
  const std::string phase = text_at(snap, {"phase"});
  const json* fin = member(snap, "finished");
  // Tested before the phase: a snapshot flagged finished reads as over whatever its phase says.
  if (fin && fin->is_boolean() && fin->get<bool>()) return t.finished;
  if (phase == "running") return t.running;
  if (phase == "paused") return t.paused;
  if (phase == "rest") return t.rest;
  if (phase == "ended") return t.finished;
  if (phase == "ready") return t.ready;
  return "";
}

// Example in English: winner "A", corner name "Ana", method "ko" gives "Winner: Ana — KO". A
// winner other than "A", "B" or "draw", even a missing one, reads as no winner.
std::string result_text(const json& snap, const Texts& t) {
  const json* bout = member(snap, "bout");
  const json* r = bout ? member(*bout, "result") : nullptr;
  if (!r || !r->is_object()) return "";
  const std::string winner = text_at(*r, {"winner"}), method = text_at(*r, {"method"}), free = text_at(*r, {"text"});
  std::string out;
  if (winner == "A" || winner == "B")
    out = t.winner + text_at(snap, {"coins", winner == "A" ? "A" : "B", "name"});
  else if (winner == "draw")
    out = t.draw;
  else
    out = t.no_winner;
  std::string how;
  // "other" shows the result's own text instead of a table word; an unknown method, or an empty
  // text, adds no dash.
  if (method == "other") how = free;
  else if (auto it = t.methods.find(method); it != t.methods.end()) how = it->second;
  if (!how.empty()) out += " — " + how;
  return out;
}

std::string next_text(const json& snap, const Texts& t) {
  const json* bout = member(snap, "bout");
  const json* q = bout ? member(*bout, "queue") : nullptr;
  const json* items = q ? member(*q, "items") : nullptr;
  const json* pos = q ? member(*q, "pos") : nullptr;
  if (!items || !items->is_array() || !pos || !pos->is_number_integer()) return "";
  const int64_t p = pos->get<int64_t>();
  // With 3 items, positions 0 to 2 name a bout and 3 gives "". The check must precede the cast to
  // size_t, which would turn -1 into a huge index.
  if (p < 0 || p >= static_cast<int64_t>(items->size())) return "";
  const json& b = (*items)[static_cast<size_t>(p)];
  return t.next + text_at(b, {"nameA"}) + " – " + text_at(b, {"nameB"});
}

std::string timer_text(const json& snap, size_t i) {
  const json* bout = member(snap, "bout");
  const json* timers = bout ? member(*bout, "timers") : nullptr;
  if (!timers || !timers->is_array() || i >= timers->size()) return "";
  return text_at((*timers)[i], {"display"});
}

}  // namespace

// show_values adds its items in this same order by hand; a key added or moved here must change
// there too.
const std::vector<std::string>& show_keys() {
  static const std::vector<std::string> keys = {"clock", "round", "phase",  "nameA",  "ptsA",   "warnA",
                                                "penA",  "nameB", "ptsB",   "warnB",  "penB",   "timerA",
                                                "timerB", "timerN", "result", "next"};
  return keys;
}

// The reference points into `items`, or to a static empty string for an unknown key, so it must
// not outlive this object.
const std::string& ShowValues::get(const std::string& key) const {
  static const std::string empty;
  for (const auto& [k, v] : items)
    if (k == key) return v;
  return empty;
}

ShowValues show_values(const json& snap, const std::string& lang) {
  const Texts& t = texts(lang);
  ShowValues v;
  v.items.reserve(16);
  // The key is copied into the item, which lets the loop below pass c_str() of a temporary.
  auto add = [&](const char* k, std::string text) { v.items.emplace_back(k, std::move(text)); };
  add("clock", text_at(snap, {"display"}));
  const std::string cur = text_at(snap, {"currentRound"}), total = text_at(snap, {"totalRounds"});
  add("round", cur.empty() ? "" : "Round " + cur + "/" + total);
  add("phase", phase_text(snap, t));
  for (const char* side : {"A", "B"}) {
    const std::string s(side);
    add(("name" + s).c_str(), text_at(snap, {"coins", side, "name"}));
    add(("pts" + s).c_str(), text_at(snap, {"coins", side, "pts"}));
    add(("warn" + s).c_str(), text_at(snap, {"coins", side, "warn"}));
    add(("pen" + s).c_str(), text_at(snap, {"coins", side, "pen"}));
  }
  add("timerA", timer_text(snap, 0));
  add("timerB", timer_text(snap, 1));
  add("timerN", timer_text(snap, 2));
  add("result", result_text(snap, t));
  add("next", next_text(snap, t));
  return v;
}

std::string show_language(const json& prefs) {
  const json* l = member(prefs, "language");
  return l && l->is_string() && l->get<std::string>() == "en" ? "en" : "fr";
}

std::optional<int64_t> ms_to_clock_move(const json& snap) {
  const std::string phase = text_at(snap, {"phase"});
  if (phase != "running" && phase != "rest") return std::nullopt;
  const json* left = member(snap, "timeLeftMs");
  if (!left || !left->is_number_integer()) return std::nullopt;
  const int64_t r = left->get<int64_t>();
  // Also keeps the remainder below from going negative.
  if (r <= 0) return std::nullopt;
  // Counting down the display shows ceil(r / 1000), counting up the elapsed
  // whole seconds: either way it changes when r crosses a whole second.
  const int64_t rem = r % 1000;
  // 4200 gives 200 and 4100 gives 100, which is within kQuietBeforeMoveMs; exactly 5000 gives
  // 1000, since that second has just begun. The result is always 1 to 1000.
  return rem == 0 ? 1000 : rem;
}

}  // namespace tavrin
