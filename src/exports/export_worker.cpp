#include "exports/export_worker.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "server/match.h"
#include "util/csv.h"
#include "util/safe_text.h"
#include "util/files.h"

namespace tavrin {

namespace {

// Integer member of the snapshot; throws (ending the export) when it is missing
// or not an integer.
int64_t snap_int(const json& snap, const char* key) {
  const json& v = snap.at(key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  throw std::invalid_argument(std::string("snapshot member is not a number: ") + key);
}

const std::string& snap_text(const json& snap, const char* key) { return snap.at(key).get_ref<const std::string&>(); }

std::string padded(int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  return buf;
}

ExportColumn text_col(std::string name, std::string text) { return {std::move(name), std::move(text), false, 0}; }

ExportColumn num_col(std::string name, int64_t v, int width = 1) {
  return {std::move(name), padded(v, width), true, v};
}

bool has_format(const json& snap, const char* fmt) {
  auto it = snap.find("exportFormats");
  if (it == snap.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const json& f) { return f.is_string() && f.get_ref<const std::string&>() == fmt; });
}

// JSON text that keeps characters outside ASCII as raw UTF-8; an invalid
// sequence (which a corner name cannot hold) becomes U+FFFD instead of failing.
std::string raw_json(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

ExportScore read_export_score(Service& svc) {
  return svc.match->with_state([](const MatchState& st) {
    ExportScore s;
    s.advMode = st.advMode;
    if (s.advMode) {
      s.coinA = st.coinA;
      s.coinB = st.coinB;
    }
    return s;
  });
}

std::string local_timestamp(int64_t wall_ms) {
  // Floor division, so the milliseconds are cut and never rounded up (also
  // before 1970, where truncation toward zero would go the wrong way).
  int64_t secs = wall_ms / 1000;
  int64_t millis = wall_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) throw std::runtime_error("local time unavailable");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf;
}

std::vector<ExportColumn> export_columns(const json& snap, const ExportScore& score, const std::string& timestamp) {
  std::vector<ExportColumn> cols;
  cols.reserve(17);
  cols.push_back(text_col("display", snap_text(snap, "display")));
  cols.push_back(text_col("phase", snap_text(snap, "phase")));
  cols.push_back(num_col("round", snap_int(snap, "currentRound")));
  cols.push_back(num_col("totalRounds", snap_int(snap, "totalRounds")));
  cols.push_back(num_col("minutes", snap_int(snap, "minutes"), 2));
  cols.push_back(num_col("seconds", snap_int(snap, "seconds"), 2));
  cols.push_back(num_col("timeLeftMs", snap_int(snap, "timeLeftMs")));
  cols.push_back(text_col("countMode", snap_text(snap, "countMode")));
  if (score.advMode) {
    for (const auto& [prefix, c] : {std::pair{"coinA_", &score.coinA}, std::pair{"coinB_", &score.coinB}}) {
      cols.push_back(text_col(std::string(prefix) + "name", isolate_bidi(c->name)));
      cols.push_back(num_col(std::string(prefix) + "pts", c->pts));
      cols.push_back(num_col(std::string(prefix) + "warn", c->warn));
      cols.push_back(num_col(std::string(prefix) + "pen", c->pen));
    }
  }
  cols.push_back(text_col("timestamp", timestamp));
  return cols;
}

std::string build_clock_txt(const json& snap, const ExportScore& score) {
  std::string out = snap_text(snap, "display");
  if (!score.advMode) return out;
  for (const Corner* c : {&score.coinA, &score.coinB}) {
    out += '|';
    out += isolate_bidi(c->name);  // its direction ends with it: the scores after it stay in order
    out += ':';
    out += std::to_string(c->pts);
    out += "pts/";
    out += std::to_string(c->warn);
    out += "avg/";
    out += std::to_string(c->pen);
    out += "pen";
  }
  return out;
}

std::string build_clock_csv(const std::vector<ExportColumn>& cols) {
  std::string header, row;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) {
      header += ',';
      row += ',';
    }
    header += csv_field(cols[i].name);
    row += csv_field(cols[i].text);
  }
  return header + "\r\n" + row + "\r\n";
}

std::string build_clock_json(const std::vector<ExportColumn>& cols) {
  json obj = json::object();
  for (const auto& c : cols) {
    if (c.is_number) obj[c.name] = c.number;
    else obj[c.name] = c.text;
  }
  return raw_json(json::array({std::move(obj)}));
}

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (c < 0x20 && ch != '\t' && ch != '\n') break;  // not allowed in XML 1.0, even as a reference
        out += ch;
    }
  }
  return out;
}

std::string build_clock_xml(const std::vector<ExportColumn>& cols) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<clock>";
  for (const auto& c : cols) {
    out += '<' + c.name + '>';
    out += c.is_number ? std::to_string(c.number) : xml_escape(c.text);
    out += "</" + c.name + '>';
  }
  out += "</clock>";
  return out;
}

int64_t next_clock_mtime(std::optional<int64_t> present_ms, int64_t now_ms) {
  if (!present_ms || *present_ms > now_ms + kClockSkewMs) return now_ms;
  return std::max(now_ms, *present_ms + 1000);
}

void do_export(Service& svc, const json& snap) {
  try {
    // One folder for the whole export, even if it changes meanwhile.
    const std::string dir = svc.export_dir();
    if (!create_directories(dir).empty()) return;
    const std::string timestamp = local_timestamp(svc.clock->wall_ms());
    const std::string base = dir + "/";

    // Each file reads the score switch and the corners afresh, under LOCK, and
    // is built before it is written, so a failure while building one skips it
    // alone. atomic_write keeps the old file when it fails; nothing to report.
    auto write = [&](const char* fmt, const char* name, auto build) {
      if (!has_format(snap, fmt)) return;
      std::string text;
      try {
        text = build(read_export_score(svc));
      } catch (...) {
        return;
      }
      const std::string path = base + name;
      (void)atomic_write(path, text, next_clock_mtime(file_mtime_ms(path), svc.clock->wall_ms()));
    };
    write("txt", "clock.txt", [&](const ExportScore& s) { return build_clock_txt(snap, s); });
    write("csv", "clock.csv", [&](const ExportScore& s) { return build_clock_csv(export_columns(snap, s, timestamp)); });
    write("json", "clock.json", [&](const ExportScore& s) { return build_clock_json(export_columns(snap, s, timestamp)); });
    write("xml", "clock.xml", [&](const ExportScore& s) { return build_clock_xml(export_columns(snap, s, timestamp)); });
  } catch (...) {
    // The export is skipped; the next one tries again.
  }
}

void export_worker(Service& svc, std::stop_token st) {
  while (!st.stop_requested()) {
    std::optional<SnapshotPtr> snap = svc.feed.export_q.pop_for(st, svc.settings.export_wait);
    if (!snap || !*snap) continue;
    do_export(svc, **snap);
  }
}

}  // namespace tavrin
