// The card's files.
#include "match/card_store.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "engine/card_ops.h"
#include "engine/state_json.h"
#include "exports/export_worker.h"
#include "prefs/prefs.h"
#include "util/csv.h"
#include "util/files.h"
#include "util/safe_text.h"

namespace tavrin {

void CardStore::save_queue(std::string text) {
  {
    MutexLock g(mu_);
    queue_text_ = std::move(text);
    fresh_ = true;
  }
  cv_.notify_all();
}

void CardStore::save_record(json record) {
  {
    MutexLock g(mu_);
    records_.push_back(std::move(record));
    fresh_ = true;
  }
  cv_.notify_all();
}

void CardStore::save_recovery() {
  {
    MutexLock g(mu_);
    recovery_due_ = true;
    fresh_ = true;
  }
  cv_.notify_all();
}

void CardStore::save_prefs() {
  {
    MutexLock g(mu_);
    prefs_due_ = true;
    fresh_ = true;
  }
  cv_.notify_all();
}

void CardStore::note_prefs(const std::string& error) {
  {
    MutexLock g(mu_);
    if (error.empty()) {
      if (failed_.erase("prefs") == 0) return;
      fresh_ = true;  // the next pass shows it written
    } else {
      failed_["prefs"] = UnsavedFile{"prefs", "tavrin_config.json", error};
      prefs_due_ = true;
      fresh_ = true;
    }
  }
  cv_.notify_all();
}

void CardStore::set_next_number(int64_t n) {
  MutexLock g(mu_);
  next_number_ = n;
}

bool CardStore::requested() const {
  return queue_text_ || !records_.empty() || recovery_due_ || prefs_due_ || results_due_ || sequence_due_;
}

namespace {

std::string file_name(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The base name of bout `n`'s files: "bout-<n>", or the first "bout-<n>-<k>"
// whose files are not there yet.
std::string free_base(const std::string& dir, int64_t n) {
  const std::string plain = "bout-" + std::to_string(n);
  for (int k = 1; k < 10000; ++k) {
    const std::string base = k == 1 ? plain : plain + "-" + std::to_string(k);
    if (!exists(dir + "/" + base + ".csv") && !exists(dir + "/" + base + ".json")) return base;
  }
  return plain + "-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

int64_t record_number(const json& rec) {
  auto it = rec.is_object() ? rec.find("number") : rec.end();
  return rec.is_object() && it != rec.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

bool CardStore::flush(Service& svc) {
  std::optional<std::string> queue;
  std::vector<json> records;
  bool recovery, prefs, results, sequence;
  std::map<int64_t, std::string> names;
  {
    MutexLock g(mu_);
    queue.swap(queue_text_);
    records.swap(records_);
    recovery = recovery_due_;
    prefs = prefs_due_;
    results = results_due_ || !records.empty();
    sequence = sequence_due_;
    recovery_due_ = prefs_due_ = results_due_ = sequence_due_ = fresh_ = false;
    // Each record's row of the card results, as the bout now stands.
    for (const json& rec : records) {
      const int64_t n = record_number(rec);
      results_[n] = card_result_row(rec);
      if (n >= next_number_) {
        next_number_ = n + 1;
        sequence = true;
      }
    }
    names = names_;
  }
  std::map<std::string, UnsavedFile> failed;
  std::vector<std::string> tried;
  auto fail = [&failed](const char* what, const std::string& key, const std::string& name, const std::string& err) {
    failed[key] = UnsavedFile{what, name, err};
  };
  if (queue) tried.push_back("queue");
  if (sequence || !records.empty()) tried.push_back("sequence");
  if (results) tried.push_back("results");
  if (recovery) tried.push_back("recovery");
  if (prefs) tried.push_back("prefs");

  // The queue file.
  if (queue) {
    if (std::string err = atomic_write(queue_path(), *queue); !err.empty()) fail("queue", "queue", kQueueFile, err);
    else queue.reset();
  }

  // The records, in the export folder; a record that could not be written
  // waits for the next pass (the newest of one bout replaces an older one).
  std::vector<json> kept;
  std::vector<std::string> written;
  if (!records.empty()) {
    const std::string dir = svc.export_dir();
    const std::string dir_err = create_directories(dir);
    std::map<int64_t, size_t> newest;
    for (size_t i = 0; i < records.size(); ++i) newest[record_number(records[i])] = i;
    for (auto [n, i] : newest) {
      tried.push_back("record-" + std::to_string(n));
      const json& rec = records[i];
      std::string err = dir_err;
      std::string base;
      if (err.empty()) {
        auto it = names.find(n);
        base = it != names.end() ? it->second : free_base(dir, n);
        names[n] = base;
        err = atomic_write(dir + "/" + base + ".csv", bout_record_csv(rec));
        if (err.empty()) err = atomic_write(dir + "/" + base + ".json", to_indented_text(rec));
      }
      if (err.empty()) {
        written.push_back(base + ".csv");
        written.push_back(base + ".json");
      } else {
        fail("record", "record-" + std::to_string(n), (base.empty() ? "bout-" + std::to_string(n) : base) + ".json", err);
        kept.push_back(rec);
      }
    }
  }

  // The number sequence, once a record has taken a number.
  int64_t next;
  {
    MutexLock g(mu_);
    next = next_number_;
  }
  if (sequence) {
    if (std::string err = atomic_write(sequence_path(), compact(json{{"next", next}})); !err.empty())
      fail("record", "sequence", kSequenceFile, err);
    else sequence = false;
  }

  // The card results, rewritten whole.
  if (results) {
    std::vector<json> rows;
    {
      MutexLock g(mu_);
      for (const auto& [n, row] : results_) rows.push_back(row);
    }
    std::string err = atomic_write(datadir_ + "/" + kResultsCsv, card_results_csv(rows));
    const char* name = kResultsCsv;
    if (err.empty()) {
      err = atomic_write(datadir_ + "/" + kResultsJson, to_indented_text(card_results_json(rows)));
      name = kResultsJson;
    }
    if (!err.empty()) fail("results", "results", name, err);
    else results = false;
  }

  // The recovery file.
  if (recovery) {
    json file = json::object();
    bool skip = false;
    svc.match->with_state([&](const MatchState& st) {
      skip = st.card.recovery.has_value();  // the interrupted bout stays until the operator decides
      if (!skip) {
        file["savedTs"] = svc.clock->wall_ms();
        file["state"] = state_to_json(st);
      }
    });
    if (!skip) {
      if (std::string err = atomic_write(recovery_path(), compact(file)); !err.empty())
        fail("recovery", "recovery", kRecoveryFile, err);
      else recovery = false;
    } else {
      recovery = false;
    }
  }

  // The preferences, from PREFS as they are now (under PREFS_LOCK, like every
  // write of that file).
  if (prefs) {
    std::string err;
    {
      MutexLock p(svc.PREFS_LOCK);
      err = tavrin::save_prefs(svc.CONFIG_PATH, svc.PREFS);
    }
    if (!err.empty()) fail("prefs", "prefs", file_name(svc.CONFIG_PATH), err);
    else prefs = false;
  }

  // What still waits goes back into the requests, unless a newer one came.
  std::vector<UnsavedFile> show;
  bool changed;
  {
    MutexLock g(mu_);
    names_ = std::move(names);
    if (queue && !queue_text_) queue_text_ = std::move(queue);
    std::vector<json> requeued = std::move(kept);
    for (auto& r : records_) requeued.push_back(std::move(r));
    records_ = std::move(requeued);
    recovery_due_ = recovery_due_ || recovery;
    prefs_due_ = prefs_due_ || prefs;
    results_due_ = results_due_ || results;
    sequence_due_ = sequence_due_ || sequence;
    // What was tried this pass is shown as it went; the rest as it was.
    for (const auto& key : tried) {
      if (auto f = failed.find(key); f != failed.end()) failed_[key] = f->second;
      else failed_.erase(key);
    }
    for (const auto& [k, f] : failed_) show.push_back(f);
    changed = show.size() != shown_.size() ||
              !std::equal(show.begin(), show.end(), shown_.begin(), [](const UnsavedFile& a, const UnsavedFile& b) {
                return a.what == b.what && a.name == b.name && a.error == b.error;
              });
    if (changed) shown_ = show;
  }
  if (!written.empty() || changed) {
    svc.match->with_state([&](MatchState& st) {
      auto& list = st.card.records;
      for (auto& n : written)
        if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(std::move(n));
      if (changed) st.card.unsaved = show;
    });
  }
  if (!written.empty() || changed) svc.feed.wake();  // the pages hear of it
  MutexLock g(mu_);
  return failed_.empty();
}

void CardStore::run(Service& svc, std::stop_token stop) {
  bool waiting = false;  // something could not be written: try again after a while
  while (!stop.stop_requested()) {
    {
      MutexLock lk(mu_);
      // A new request is written at once (what waits is tried with it);
      // otherwise what waits is tried again after the retry period.
      if (waiting) cv_.wait_for(lk, stop, svc.settings.store_retry, [&]() REQUIRES(mu_) { return fresh_; });
      else cv_.wait(lk, stop, [&]() REQUIRES(mu_) { return fresh_; });
    }
    if (stop.stop_requested()) break;
    try {
      waiting = !flush(svc);
    } catch (...) {
      waiting = true;  // a failed pass is skipped; the next one tries again
    }
  }
  try {
    flush(svc);  // what was asked before the stop is written
  } catch (...) {
  }
}

namespace {

// Renames a file that does not read out of the way, with a console line.
void set_aside(const std::string& path, int64_t now) {
  const std::string aside = path + ".unreadable-" + std::to_string(now);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) std::printf("[Tavrin] Fichier illisible ignoré : %s (%s)\n", path.c_str(), ec.message().c_str());
  else std::printf("[Tavrin] Fichier illisible mis de côté : %s -> %s\n", path.c_str(), aside.c_str());
  std::fflush(stdout);
}

// The file's JSON object; nullopt when there is no file, set aside when it
// does not read.
std::optional<json> read_json_file(const std::string& path, int64_t now) {
  FileRead f = read_regular_file(path);
  if (f.kind == FileRead::Kind::kAbsent) return std::nullopt;
  std::optional<json> j;
  if (f.kind == FileRead::Kind::kRead) j = parse_json_object(f.bytes);
  if (!j) set_aside(path, now);
  return j;
}

}  // namespace

void load_card_files(Service& svc) {
  try {
    const int64_t now = svc.clock->wall_ms();
    for (const std::string& dir : {svc.DATADIR, svc.export_dir()}) (void)sweep_temp_files(dir);
    CardState loaded;
    if (auto q = read_json_file(svc.card_store->queue_path(), now); q && !read_queue_file(*q, loaded))
      set_aside(svc.card_store->queue_path(), now);
    int64_t next = 1;
    if (auto seq = read_json_file(svc.card_store->sequence_path(), now)) {
      auto it = seq->find("next");
      if (it != seq->end() && it->is_number_integer() && it->get<int64_t>() >= 1) next = it->get<int64_t>();
      else set_aside(svc.card_store->sequence_path(), now);
    }
    svc.card_store->set_next_number(next);
    std::optional<json> rec = read_json_file(svc.card_store->recovery_path(), now);
    // A file that parses but is no match state is set aside too; one that holds
    // nothing worth resuming is simply replaced by the next save.
    if (rec && recovery_summary(*rec).is_null()) {
      set_aside(svc.card_store->recovery_path(), now);
      rec.reset();
    }
    svc.match->with_state([&](MatchState& st) {
      st.card.queue = std::move(loaded.queue);
      st.card.pos = loaded.pos;
      st.card.number = next;
      if (rec) (void)offer_recovery(st.card, *rec);
    });
  } catch (...) {
    // never a reason to fail at start
  }
}

// ---- the record's files ----

namespace {

// A member, or null when the value is not an object or has no such member:
// the worker writes whatever record it is handed and never reads past it.
const json& at(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}
std::string num(const json& v) { return v.is_number_integer() ? std::to_string(v.get<int64_t>()) : std::string(); }
std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
const json& items(const json& v) {
  static const json kEmpty = json::array();
  return v.is_array() ? v : kEmpty;
}
std::string duration(const json& v) { return v.is_number_integer() ? duration_text(v.get<int64_t>()) : std::string(); }

// A time of the record as the operator's clock read it: "2026-03-14 20:05:09".
std::string when(const json& v) {
  if (!v.is_number_integer()) return "";
  try {
    std::string t = local_timestamp(v.get<int64_t>());  // "YYYY-MM-DDTHH:MM:SS.mmm"
    if (t.size() >= 19) {
      t.resize(19);
      t[10] = ' ';
    }
    return t;
  } catch (...) {
    return "";
  }
}

// Semicolons separate the fields: Excel splits a .csv on the list separator
// of the system's regional settings, which is ";" wherever the decimal mark
// is a comma (French and most European settings), and LibreOffice proposes ";"
// when it sees it. Our fields hold no decimal commas, so a file written with
// ";" opens in columns in a French spreadsheet and is still taken by any CSV
// reader told the separator. The byte-order mark makes Excel read UTF-8
// (without it, accented names come out garbled).
constexpr char kSep = ';';
constexpr const char* kBom = "\xEF\xBB\xBF";

void csv_row(std::string& out, std::initializer_list<std::string> fields) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += kSep;
    out += record_csv_field(f);
    first = false;
  }
  out += "\r\n";
}

// The result's columns: winner's name and corner, method, round, time fought.
struct ResultCells {
  std::string winner, corner, method, round, fought, foughtMs, text;
};
ResultCells result_cells(const json& rec) {
  ResultCells c;
  const json& r = at(rec, "result");
  if (!r.is_object()) {
    c.corner = "none";
    return c;
  }
  c.corner = text(at(r, "winner"));
  if (c.corner == "A" || c.corner == "B")
    c.winner = isolate_bidi(text(at(at(at(rec, "corners"), c.corner.c_str()), "name")));
  c.method = text(at(r, "method"));
  c.round = num(at(r, "round"));
  c.fought = duration(at(r, "elapsedMs"));
  c.foughtMs = num(at(r, "elapsedMs"));
  c.text = text(at(r, "text"));
  return c;
}

}  // namespace

std::string record_csv_field(const std::string& field) {
  // A field a spreadsheet would run as a formula is shown as text.
  const std::string t = csv_formula_start(field) ? "'" + field : field;
  if (t.find_first_of(";,\"\r\n") == std::string::npos) return t;
  std::string out = "\"";
  for (char c : t) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string duration_text(int64_t ms) {
  const bool neg = ms < 0;
  const uint64_t v = neg ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  const uint64_t tenths = v / 100;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu:%02llu.%llu", neg ? "-" : "", static_cast<unsigned long long>(tenths / 600),
                static_cast<unsigned long long>(tenths / 10 % 60), static_cast<unsigned long long>(tenths % 10));
  return buf;
}

std::string bout_record_name(const json& record, const char* ext) {
  const json& n = at(record, "number");
  return "bout-" + std::to_string(n.is_number_integer() ? n.get<int64_t>() : 0) + "." + ext;
}

bool is_bout_record_name(const std::string& name) {
  if (name.rfind("bout-", 0) != 0) return false;
  size_t i = 5, digits = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i, ++digits;
  if (digits == 0 || digits > 9) return false;
  if (i < name.size() && name[i] == '-') {
    size_t k = 0;
    ++i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i, ++k;
    if (k == 0 || k > 9) return false;
  }
  const std::string ext = name.substr(i);
  return ext == ".csv" || ext == ".json";
}

std::string bout_record_csv(const json& rec) {
  // One row per fact, in one set of columns: the bout, each round and rest as
  // it really ran, the scores at the end of each round, every action, the
  // result. Each time and length comes twice: as people read it (local time,
  // m:ss.s) and as programs do (ms).
  std::string out = kBom;
  csv_row(out, {"kind", "time", "ts", "round", "real", "realMs", "pauses", "paused", "pausedMs", "adjustMs", "end",
                "ptsA", "warnA", "penA", "ptsB", "warnB", "penB", "name", "winner", "winnerCorner", "method",
                "timeFought", "timeFoughtMs", "detail"});
  auto counts = [](const json& c, const char* side) {
    const json& s = at(c, side);
    return std::array<std::string, 3>{num(at(s, "pts")), num(at(s, "warn")), num(at(s, "pen"))};
  };
  const json& corners = at(rec, "corners");
  const std::string names =
      isolate_bidi(text(at(at(corners, "A"), "name"))) + " / " + isolate_bidi(text(at(at(corners, "B"), "name")));
  csv_row(out, {"bout", when(at(rec, "startTs")), num(at(rec, "startTs")), "", "", "", "", "", "", "", "", "", "", "",
                "", "", "", names, "", "", "", "", "", compact(at(rec, "format"))});
  for (const auto& p : items(at(rec, "periods")))
    csv_row(out, {text(at(p, "type")), when(at(p, "startTs")), num(at(p, "startTs")), num(at(p, "round")),
                  duration(at(p, "realMs")), num(at(p, "realMs")), num(at(p, "pauses")), duration(at(p, "pausedMs")),
                  num(at(p, "pausedMs")), num(at(p, "adjustMs")), text(at(p, "end")), "", "", "", "", "", "", "", "",
                  "", "", "", "", ""});
  for (const auto& sc : items(at(rec, "scores"))) {
    auto a = counts(sc, "A"), b = counts(sc, "B");
    csv_row(out, {"scores", "", "", num(at(sc, "round")), "", "", "", "", "", "", "", a[0], a[1], a[2], b[0], b[1],
                  b[2], "", "", "", "", "", "", ""});
  }
  for (const auto& e : items(at(rec, "actions"))) {
    const json& params = at(e, "params");
    csv_row(out, {"action", when(at(e, "ts")), num(at(e, "ts")), "", "", "", "", "", "", "", "", "", "", "", "", "",
                  "", text(at(e, "action")), "", "", "", "", "",
                  params.is_object() && !params.empty() ? compact(params) : std::string()});
  }
  const ResultCells r = result_cells(rec);
  auto a = counts(at(rec, "final"), "A"), b = counts(at(rec, "final"), "B");
  csv_row(out, {"result", when(at(rec, "endTs")), num(at(rec, "endTs")), r.round, "", "", "", "", "", "", "", a[0],
                a[1], a[2], b[0], b[1], b[2], "", r.winner, r.corner, r.method, r.fought, r.foughtMs, r.text});
  return out;
}

json card_result_row(const json& rec) {
  const ResultCells r = result_cells(rec);
  const json& corners = at(rec, "corners");
  const json& fin = at(rec, "final");
  json row = json::object();
  row["bout"] = at(rec, "number");
  row["startTs"] = at(rec, "startTs");
  row["nameA"] = text(at(at(corners, "A"), "name"));
  row["nameB"] = text(at(at(corners, "B"), "name"));
  row["finished"] = at(rec, "finished").is_boolean() && at(rec, "finished").get<bool>();
  row["winner"] = r.winner;
  row["winnerCorner"] = r.corner;
  row["method"] = r.method;
  row["round"] = r.round.empty() ? json(nullptr) : at(at(rec, "result"), "round");
  row["timeFoughtMs"] = r.foughtMs.empty() ? json(nullptr) : at(at(rec, "result"), "elapsedMs");
  row["timeFought"] = r.fought;
  row["final"] = fin.is_object() ? fin : json::object();
  return row;
}

std::string card_results_csv(const std::vector<json>& rows) {
  std::string out = kBom;
  csv_row(out, {"bout", "start", "startTs", "nameA", "nameB", "finished", "winner", "winnerCorner", "method", "round",
                "timeFought", "timeFoughtMs", "ptsA", "warnA", "penA", "ptsB", "warnB", "penB"});
  for (const json& r : rows) {
    const json& f = at(r, "final");
    auto c = [&](const char* side, const char* k) { return num(at(at(f, side), k)); };
    csv_row(out, {num(at(r, "bout")), when(at(r, "startTs")), num(at(r, "startTs")), isolate_bidi(text(at(r, "nameA"))),
                  isolate_bidi(text(at(r, "nameB"))), at(r, "finished").is_boolean() && at(r, "finished").get<bool>() ? "1" : "0",
                  isolate_bidi(text(at(r, "winner"))), text(at(r, "winnerCorner")), text(at(r, "method")), num(at(r, "round")),
                  text(at(r, "timeFought")), num(at(r, "timeFoughtMs")), c("A", "pts"), c("A", "warn"), c("A", "pen"),
                  c("B", "pts"), c("B", "warn"), c("B", "pen")});
  }
  return out;
}

json card_results_json(const std::vector<json>& rows) { return json{{"bouts", rows}}; }

int sweep_temp_files(const std::string& dir) {
  namespace fs = std::filesystem;
  static const char* const kOurs[] = {"tavrin_", "card-results.", "clock.", "bout-"};
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<name>.tmp.<8 characters of the URL-safe alphabet>"
    const size_t dot = name.rfind(".tmp.");
    if (dot == std::string::npos || dot == 0 || name.size() - dot != 13) continue;
    bool token = true;
    for (size_t i = dot + 5; i < name.size(); ++i) {
      const char c = name[i];
      token = token && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    }
    const bool ours = std::any_of(std::begin(kOurs), std::end(kOurs),
                                  [&](const char* p) { return name.rfind(p, 0) == 0; });
    std::error_code sec;
    if (!token || !ours || !fs::is_regular_file(fs::symlink_status(it->path(), sec))) continue;
    if (fs::remove(it->path(), sec)) ++removed;
  }
  return removed;
}

}  // namespace tavrin
