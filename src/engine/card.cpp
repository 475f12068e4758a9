// The card: import, queue, actions, the bout record and recovery.
#include <algorithm>
#include <cctype>

#include "engine/action_log.h"
#include "engine/card_ops.h"
#include "engine/judging.h"
#include "engine/ring.h"
#include "engine/phase.h"
#include "engine/state_json.h"
#include "engine/values.h"
#include "util/safe_text.h"
#include "util/text.h"

namespace tavrin {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Whole seconds ("90") or minutes and seconds ("1:30").
std::optional<int64_t> seconds_of(std::string_view text) {
  text = trim_blanks(text);
  // A length has no sign: "-0:30" is no 30 s.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) return std::nullopt;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    auto m = parse_int_text(text.substr(0, colon));
    std::string_view sec = text.substr(colon + 1);
    auto s = parse_int_text(sec);
    if (!m || !s || *m < 0 || *s < 0 || *s > 59 || sec.size() != 2) return std::nullopt;
    auto total = checked_mul(*m, 60);
    return total ? checked_add(*total, *s) : std::nullopt;
  }
  return parse_int_text(text);
}

// The limits of a bout's format: those of the settings action, with an upper
// bound on the round so any deadline made from it fits.
constexpr int64_t kRoundMin = 10, kRoundMax = 24 * 3600, kRestMax = 3600, kRoundsMax = 99;

struct CsvRow {
  int64_t line = 0;  // line number where the row begins
  std::vector<std::string> fields;
};

// Splits the text into rows of fields; false (and the line) on a quote left open.
bool split_csv(std::string_view t, char sep, std::vector<CsvRow>& rows, int64_t& bad_line) {
  size_t i = 0;
  int64_t line = 1;
  while (i < t.size()) {
    CsvRow row;
    row.line = line;
    std::string field;
    bool any = false;
    for (;;) {
      if (i < t.size() && t[i] == '"') {
        // A quoted field: "" stands for one quote; separators and line ends are text.
        ++i;
        any = true;
        for (;;) {
          if (i >= t.size()) {
            bad_line = row.line;
            return false;
          }
          if (t[i] == '"') {
            if (i + 1 < t.size() && t[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (t[i] == '\n') ++line;
          field += t[i++];
        }
        // Anything between the closing quote and the separator is kept as text.
        while (i < t.size() && t[i] != sep && t[i] != '\n' && t[i] != '\r') field += t[i++];
      } else {
        while (i < t.size() && t[i] != sep && t[i] != '\n' && t[i] != '\r') {
          field += t[i++];
          any = true;
        }
      }
      row.fields.push_back(std::move(field));
      field.clear();
      if (i < t.size() && t[i] == sep) {
        ++i;
        any = true;
        continue;
      }
      break;
    }
    if (i < t.size() && t[i] == '\r') ++i;
    if (i < t.size() && t[i] == '\n') ++i;
    ++line;
    const bool blank = !any || (row.fields.size() == 1 && trim_blanks(row.fields[0]).empty());
    if (!blank) rows.push_back(std::move(row));
  }
  return true;
}

void add_error(std::vector<ImportError>& errs, int64_t row, std::string column, std::string error) {
  errs.push_back(ImportError{row, std::move(column), std::move(error)});
}

// Windows-1252 to UTF-8. Bytes 0x80-0x9F stand for the characters below; 0x81,
// 0x8D, 0x8F, 0x90 and 0x9D stand for none, and a NUL is in no text file (a
// UTF-16 file has them): nullopt, with the line of the first such byte.
std::optional<std::string> from_windows_1252(std::string_view in, int64_t& bad_line) {
  static const char16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                   0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int64_t line = 1;
  for (unsigned char c : in) {
    if (c == '\n') ++line;
    char32_t cp = c;
    if (c >= 0x80 && c < 0xA0) cp = k80[c - 0x80];
    if (cp == 0) {
      bad_line = line;
      return std::nullopt;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

bool card_text_ok(const json& v, bool allow_empty) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (!is_valid_utf8(s)) return false;
  const size_t n = utf8_length(s);
  return n <= kCardTextMax && (allow_empty || !trim_blanks(s).empty());
}

ImportResult parse_queue_csv(std::string_view bytes) {
  ImportResult r;
  if (bytes.size() > kImportMax) {
    add_error(r.errors, 0, "", "too-many");
    return r;
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string converted;
  if (!is_valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos) {
    int64_t line = 1;
    auto text = from_windows_1252(bytes, line);
    if (!text) {
      add_error(r.errors, line, "", "encoding");
      return r;
    }
    converted = std::move(*text);
    bytes = converted;
    r.converted = "windows-1252";
  }
  // The separator is the one the header row uses.
  const std::string_view first = bytes.substr(0, bytes.find('\n'));
  const char sep = std::count(first.begin(), first.end(), ';') > std::count(first.begin(), first.end(), ',') ? ';' : ',';
  std::vector<CsvRow> rows;
  int64_t bad_line = 0;
  if (!split_csv(bytes, sep, rows, bad_line)) {
    add_error(r.errors, bad_line, "", "quote");
    return r;
  }
  if (rows.empty()) {
    add_error(r.errors, 0, "", "empty-file");
    return r;
  }
  // Column positions from the header.
  int index[std::size(kQueueColumns)];
  std::fill(std::begin(index), std::end(index), -1);
  const CsvRow& head = rows.front();
  for (size_t f = 0; f < head.fields.size(); ++f)
    for (size_t c = 0; c < std::size(kQueueColumns); ++c)
      if (iequal(trim_blanks(head.fields[f]), kQueueColumns[c]) && index[c] < 0) index[c] = static_cast<int>(f);
  for (size_t c = 0; c < std::size(kQueueColumns); ++c) {
    const bool optional = c == 1 || c == 3 || c == 7;
    if (index[c] < 0 && !optional) add_error(r.errors, head.line, kQueueColumns[c], "missing-column");
  }
  if (!r.errors.empty()) return r;
  if (rows.size() - 1 > kQueueMax) {
    add_error(r.errors, 0, "", "too-many");
    return r;
  }
  if (rows.size() == 1) {
    add_error(r.errors, 0, "", "empty-file");
    return r;
  }
  for (size_t n = 1; n < rows.size(); ++n) {
    const CsvRow& row = rows[n];
    if (row.fields.size() != head.fields.size()) {
      add_error(r.errors, row.line, "", "columns");
      continue;
    }
    QueuedBout b;
    const size_t before = r.errors.size();
    // Control characters never reach a name (nor anything else read here).
    auto field = [&](size_t c) {
      return index[c] < 0 ? std::string() : std::string(trim_blanks(strip_controls(row.fields[index[c]])));
    };
    auto text = [&](size_t c, std::string& into, bool allow_empty) {
      std::string v = field(c);
      if (index[c] < 0 || (allow_empty && v.empty())) return;  // a colour left empty keeps its default
      if (v.empty()) add_error(r.errors, row.line, kQueueColumns[c], "empty");
      else if (utf8_length(v) > kCardTextMax) add_error(r.errors, row.line, kQueueColumns[c], "too-long");
      else if (allow_empty && !is_css_color(v)) add_error(r.errors, row.line, kQueueColumns[c], "color");
      else into = std::move(v);
    };
    text(0, b.nameA, false);
    text(1, b.colorA, true);
    text(2, b.nameB, false);
    text(3, b.colorB, true);
    auto number = [&](size_t c, int64_t& into, int64_t lo, int64_t hi, bool duration) {
      std::string v = field(c);
      auto n = duration ? seconds_of(v) : parse_int_text(v);
      if (!n) add_error(r.errors, row.line, kQueueColumns[c], "number");
      else if (*n < lo || *n > hi) add_error(r.errors, row.line, kQueueColumns[c], "range");
      else into = *n;
    };
    number(4, b.rounds, 1, kRoundsMax, false);
    number(5, b.roundSeconds, kRoundMin, kRoundMax, true);
    number(6, b.restSeconds, 0, kRestMax, true);
    // The rule set: empty keeps the one in use.
    if (std::string v = field(7); !v.empty()) {
      if (iequal(v, RULES_POINTS)) b.rules = RULES_POINTS;
      else if (iequal(v, RULES_TEN_POINT_MUST)) b.rules = RULES_TEN_POINT_MUST;
      else add_error(r.errors, row.line, kQueueColumns[7], "rules");
    }
    if (r.errors.size() == before) r.bouts.push_back(std::move(b));
  }
  if (!r.errors.empty()) r.bouts.clear();
  return r;
}

json queued_bout_json(const QueuedBout& b) {
  json j = json{{"nameA", b.nameA},   {"colorA", b.colorA}, {"nameB", b.nameB},
                {"colorB", b.colorB}, {"rounds", b.rounds}, {"roundSeconds", b.roundSeconds},
                {"restSeconds", b.restSeconds}};
  if (!b.rules.empty()) j["rules"] = b.rules;  // only where set: a bout without one reads as before
  return j;
}

std::optional<QueuedBout> queued_bout_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  QueuedBout b;
  auto text = [&](const char* key, std::string& into, bool allow_empty) {
    auto it = j.find(key);
    if (it == j.end()) return allow_empty;  // colours may be left out
    if (!card_text_ok(*it, allow_empty)) return false;
    const std::string kept = strip_controls(it->get_ref<const std::string&>());
    std::string v(trim_blanks(kept));
    if (!allow_empty && v.empty()) return false;
    if (allow_empty && !v.empty() && !is_css_color(v)) return false;  // the colours: CSS colour values only
    if (!v.empty()) into = std::move(v);
    return true;
  };
  auto number = [&](const char* key, int64_t& into, int64_t lo, int64_t hi) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    auto n = to_int(*it);
    if (!n || *n < lo || *n > hi) return false;
    into = *n;
    return true;
  };
  if (!text("nameA", b.nameA, false) || !text("colorA", b.colorA, true) || !text("nameB", b.nameB, false) ||
      !text("colorB", b.colorB, true) || !number("rounds", b.rounds, 1, kRoundsMax) ||
      !number("roundSeconds", b.roundSeconds, kRoundMin, kRoundMax) ||
      !number("restSeconds", b.restSeconds, 0, kRestMax))
    return std::nullopt;
  if (auto it = j.find("rules"); it != j.end()) {
    if (!it->is_string() || (*it != RULES_POINTS && *it != RULES_TEN_POINT_MUST)) return std::nullopt;
    b.rules = it->get<std::string>();
  }
  return b;
}

namespace {

std::optional<std::vector<QueuedBout>> bouts_from_json(const json& items) {
  if (!items.is_array() || items.size() > kQueueMax) return std::nullopt;
  std::vector<QueuedBout> out;
  for (const auto& it : items) {
    auto b = queued_bout_from_json(it);
    if (!b) return std::nullopt;
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace

json queue_file_json(const CardState& card) {
  json items = json::array();
  for (const auto& b : card.queue) items.push_back(queued_bout_json(b));
  return json{{"items", std::move(items)}, {"pos", card.pos}};
}

bool read_queue_file(const json& j, CardState& card) {
  if (!j.is_object()) return false;
  auto items = j.find("items");
  auto pos = j.find("pos");
  if (items == j.end() || pos == j.end() || !pos->is_number_integer()) return false;
  auto bouts = bouts_from_json(*items);
  const int64_t p = pos->get<int64_t>();
  if (!bouts || p < 0 || p > static_cast<int64_t>(bouts->size())) return false;
  card.queue = std::move(*bouts);
  card.pos = p;
  return true;
}

// ---- the bout record, kept as the match runs ----

namespace {

bool timed_phase(Phase p) { return p == Phase::Running || p == Phase::Paused || p == Phase::Rest; }

int64_t remaining_ms(const MatchState& st, int64_t now) {
  if (st.phase == Phase::Paused) return st.pausedRemainingMs.value_or(0);
  if (st.phase == Phase::Running || st.phase == Phase::Rest) return std::max<int64_t>(0, sat_sub(st.phaseEndTs, now));
  return 0;
}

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

// ---- recovery ----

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
  return restored;
}

// ---- the card's actions ----

bool is_card_action(const std::string& a) {
  return a == "setQueue" || a == "importQueue" || a == "nextBout" || a == "newBout" || a == "announce" ||
         a == "recoveryAccept" || a == "recoveryDecline";
}

namespace {

const json* find(const json& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

void action_set_queue(MatchState& st, const json& params, CardOutcome& out) {
  const json* items = find(params, "items");
  if (!items) return;
  auto bouts = bouts_from_json(*items);
  if (!bouts) return;  // nothing half-read replaces the queue
  int64_t pos = 0;
  if (const json* p = find(params, "pos")) {
    auto v = to_int(*p);
    if (!v || *v < 0 || *v > static_cast<int64_t>(bouts->size())) return;
    pos = *v;
  }
  st.card.queue = std::move(*bouts);
  st.card.pos = pos;
  out.save_queue = true;
}

void action_import(MatchState& st, int64_t now, const json& params, CardOutcome& out) {
  const json* csv = find(params, "csv");
  if (!csv || !csv->is_string()) return;
  ImportResult r = parse_queue_csv(csv->get_ref<const std::string&>());
  ImportReport report;
  report.ts = now;
  report.ok = r.errors.empty();
  report.errors = std::move(r.errors);
  report.converted = std::move(r.converted);
  if (report.ok) {
    report.count = static_cast<int64_t>(r.bouts.size());
    st.card.queue = std::move(r.bouts);
    st.card.pos = 0;
    out.save_queue = true;
  }
  st.card.import = std::move(report);
}

void action_next_bout(MatchState& st, int64_t now, CardOutcome& out) {
  if (st.card.pos < 0 || st.card.pos >= static_cast<int64_t>(st.card.queue.size())) return;
  const QueuedBout b = st.card.queue[static_cast<size_t>(st.card.pos)];
  begin_new_bout(st, now, out, true);
  st.coinA = Corner{b.nameA, b.colorA};
  st.coinB = Corner{b.nameB, b.colorB};
  st.coinsTs = now;
  st.totalRounds = b.rounds;
  st.roundDuration = b.roundSeconds;
  st.restDuration = b.restSeconds;
  if (!b.rules.empty()) st.judging.system = b.rules;
  st.totalTime = st.roundDuration;
  st.card.pos += 1;
  st.card.loaded = true;
  out.save_queue = true;
}

// A new bout without the queue: the same corners and format, the counters
// at 0.
void action_new_bout(MatchState& st, int64_t now, CardOutcome& out) {
  begin_new_bout(st, now, out, true);
  for (Corner* c : {&st.coinA, &st.coinB}) c->pts = c->warn = c->pen = 0;
  st.coinsTs = now;
  st.card.loaded = false;
}

}  // namespace

void do_card_action(MatchState& st, int64_t now, const std::string& action, const json& params, CardOutcome& out) {
  if (action == "setQueue") action_set_queue(st, params, out);
  else if (action == "importQueue") action_import(st, now, params, out);
  else if (action == "nextBout") action_next_bout(st, now, out);
  else if (action == "newBout") action_new_bout(st, now, out);
  else if (action == "announce") {
    if (const json* on = find(params, "on"); on && on->is_boolean()) st.card.announce = on->get<bool>();
  } else if (action == "recoveryAccept") {
    if (!st.card.recovery) return;
    auto restored = recovered_state(*st.card.recovery, st, now);
    if (!restored) return;
    st = std::move(*restored);
  } else if (action == "recoveryDecline") {
    st.card.recovery.reset();
  }
}

}  // namespace tavrin
