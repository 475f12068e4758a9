#include "exports/fields_export.h"

#include "exports/export_worker.h"
#include "util/files.h"

namespace tavrin {

namespace {
bool is_clock_key(const std::string& k) { return k == "clock" || k == "timerA" || k == "timerB" || k == "timerN"; }
}  // namespace

std::vector<std::string> FieldsWriter::write(const std::string& export_dir, const ShowValues& values, int64_t now_ms,
                                             std::optional<int64_t> ms_to_move) {
  std::vector<std::string> written;
  try {
    const std::string dir = export_dir + "/fields";
    if (dir != dir_) {
      done_.clear();  // a new folder starts from what its files hold
      dir_ = dir;
    }
    if (!create_directories(dir).empty()) return written;
    const bool quiet = ms_to_move && *ms_to_move <= kQuietBeforeMoveMs;
    for (const auto& [key, text] : values.items) {
      if (quiet && !is_clock_key(key)) continue;
      auto it = done_.find(key);
      if (it != done_.end() && it->second == text) continue;
      const std::string path = dir + "/" + key + ".txt";
      if (it == done_.end()) {
        // First look at this file: one left by an earlier run with the same
        // text stays as it is.
        if (auto old = read_regular_file(path); old.kind == FileRead::Kind::kRead && old.bytes == text) {
          done_[key] = text;
          continue;
        }
      }
      if (atomic_write(path, text, next_clock_mtime(file_mtime_ms(path), now_ms)).empty()) {
        done_[key] = text;
        written.push_back(key);
      }
      // A failed write leaves the key out of done_: the next pass tries again.
    }
  } catch (...) {
  }
  return written;
}

bool fields_wanted(const json& snap) {
  auto en = snap.find("exportEnabled");
  auto f = snap.find("exportFormats");
  if (en == snap.end() || !en->is_boolean() || !en->get<bool>() || f == snap.end() || !f->is_array()) return false;
  for (const auto& v : *f)
    if (v.is_string() && v.get_ref<const std::string&>() == "fields") return true;
  return false;
}

void fields_export_worker(Service& svc, std::stop_token st) {
  auto sub = svc.feed.show_feed.subscribe();
  FieldsWriter writer;
  while (!st.stop_requested()) {
    auto snap = sub->take_for(st, std::chrono::milliseconds(1000));
    if (!snap || !*snap) continue;
    try {
      const json& s = **snap;
      const bool wanted = fields_wanted(s);
      sub->listen(wanted);
      if (!wanted) continue;
      std::string lang;
      {
        MutexLock g(svc.PREFS_LOCK);
        lang = show_language(svc.PREFS);
      }
      writer.write(svc.export_dir(), show_values(s, lang), svc.clock->wall_ms(), ms_to_clock_move(s));
    } catch (...) {
      // The pass is skipped; the next snapshot tries again.
    }
  }
  svc.feed.show_feed.unsubscribe(sub);
}

}  // namespace tavrin
