// The card's files.
#include "engine/card_store.h"

#include <array>
#include <cstdio>
#include <filesystem>

#include "engine/card_ops.h"
#include "engine/state_json.h"
#include "exports/export_worker.h"
#include "util/files.h"

namespace tavrin {

void CardStore::save_queue(std::string text) {
  {
    MutexLock g(mu_);
    queue_text_ = std::move(text);
  }
  cv_.notify_all();
}

void CardStore::save_record(json record) {
  {
    MutexLock g(mu_);
    records_.push_back(std::move(record));
  }
  cv_.notify_all();
}

void CardStore::save_recovery() {
  {
    MutexLock g(mu_);
    recovery_due_ = true;
  }
  cv_.notify_all();
}

namespace {

void write_records(Service& svc, const std::vector<json>& records) {
  const std::string dir = svc.export_dir();
  if (!create_directories(dir).empty()) return;  // the next record tries again
  std::vector<std::string> written;
  for (const json& rec : records) {
    const std::string csv_name = bout_record_name(rec, "csv"), json_name = bout_record_name(rec, "json");
    if (atomic_write(dir + "/" + csv_name, bout_record_csv(rec)).empty()) written.push_back(csv_name);
    if (atomic_write(dir + "/" + json_name, to_indented_text(rec)).empty()) written.push_back(json_name);
  }
  if (written.empty()) return;
  MutexLock g(svc.LOCK);
  auto& list = svc.st.card.records;
  for (auto& n : written)
    if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(std::move(n));
}

void write_recovery(Service& svc, const std::string& path) {
  json file = json::object();
  {
    MutexLock g(svc.LOCK);
    if (svc.st.card.recovery) return;  // the interrupted bout stays until the operator decides
    file["savedTs"] = svc.clock->wall_ms();
    file["state"] = state_to_json(svc.st);
  }
  (void)atomic_write(path, compact(file));  // a failed save leaves the previous one; the next change tries again
}

}  // namespace

void CardStore::flush(Service& svc) {
  std::optional<std::string> queue;
  std::vector<json> records;
  bool recovery;
  {
    MutexLock g(mu_);
    queue.swap(queue_text_);
    records.swap(records_);
    recovery = recovery_due_;
    recovery_due_ = false;
  }
  if (queue) (void)atomic_write(queue_path(), *queue);
  if (!records.empty()) {
    write_records(svc, records);
    svc.wake_tick_loop();  // the new names reach the pages
  }
  if (recovery) write_recovery(svc, recovery_path());
}

void CardStore::run(Service& svc, std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      MutexLock lk(mu_);
      cv_.wait(lk, stop, [&]() REQUIRES(mu_) { return queue_text_ || !records_.empty() || recovery_due_; });
    }
    if (stop.stop_requested()) break;
    try {
      flush(svc);
    } catch (...) {
      // a failed pass is skipped; the next request tries again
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
    CardState loaded;
    if (auto q = read_json_file(svc.card_store->queue_path(), now); q && !read_queue_file(*q, loaded))
      set_aside(svc.card_store->queue_path(), now);
    std::optional<json> rec = read_json_file(svc.card_store->recovery_path(), now);
    // A file that parses but is no match state is set aside too; one that holds
    // nothing worth resuming is simply replaced by the next save.
    if (rec && recovery_summary(*rec).is_null()) {
      set_aside(svc.card_store->recovery_path(), now);
      rec.reset();
    }
    MutexLock g(svc.LOCK);
    svc.st.card.queue = std::move(loaded.queue);
    svc.st.card.pos = loaded.pos;
    if (rec) (void)offer_recovery(svc.st.card, *rec);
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

}  // namespace

std::string bout_record_name(const json& record, const char* ext) {
  const json& n = at(record, "number");
  return "bout-" + std::to_string(n.is_number_integer() ? n.get<int64_t>() : 0) + "." + ext;
}

bool is_bout_record_name(const std::string& name) {
  if (name.rfind("bout-", 0) != 0) return false;
  size_t i = 5, digits = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i, ++digits;
  if (digits == 0 || digits > 9) return false;
  const std::string ext = name.substr(i);
  return ext == ".csv" || ext == ".json";
}

std::string bout_record_csv(const json& rec) {
  // One row per fact, in one set of columns: the bout, each round and rest as
  // it really ran, the scores at the end of each round, every action, the result.
  std::string out = "kind,ts,round,name,realMs,pauses,pausedMs,adjustMs,ptsA,warnA,penA,ptsB,warnB,penB,detail\r\n";
  auto row = [&out](std::initializer_list<std::string> fields) {
    bool first = true;
    for (const auto& f : fields) {
      if (!first) out += ',';
      out += csv_field(f);
      first = false;
    }
    out += "\r\n";
  };
  auto counts = [](const json& c, const char* side) {
    const json& s = at(c, side);
    return std::array<std::string, 3>{num(at(s, "pts")), num(at(s, "warn")), num(at(s, "pen"))};
  };
  const json& corners = at(rec, "corners");
  row({"bout", num(at(rec, "startTs")), "",
       text(at(at(corners, "A"), "name")) + " / " + text(at(at(corners, "B"), "name")), "", "", "", "", "", "", "", "",
       "", "", compact(at(rec, "format"))});
  for (const auto& p : items(at(rec, "periods")))
    row({text(at(p, "type")), num(at(p, "startTs")), num(at(p, "round")), "", num(at(p, "realMs")),
         num(at(p, "pauses")), num(at(p, "pausedMs")), num(at(p, "adjustMs")), "", "", "", "", "", "", ""});
  for (const auto& s : items(at(rec, "scores"))) {
    auto a = counts(s, "A"), b = counts(s, "B");
    row({"scores", "", num(at(s, "round")), "", "", "", "", "", a[0], a[1], a[2], b[0], b[1], b[2], ""});
  }
  for (const auto& e : items(at(rec, "actions"))) {
    const json& params = at(e, "params");
    row({"action", num(at(e, "ts")), "", text(at(e, "action")), "", "", "", "", "", "", "", "", "", "",
         params.is_object() && !params.empty() ? compact(params) : std::string()});
  }
  const json& result = at(rec, "result");
  auto a = counts(at(rec, "final"), "A"), b = counts(at(rec, "final"), "B");
  row({"result", num(at(rec, "endTs")), "", text(result), "", "", "", "", a[0], a[1], a[2], b[0], b[1], b[2],
       result.is_string() || result.is_null() ? std::string() : compact(result)});
  return out;
}

}  // namespace tavrin
