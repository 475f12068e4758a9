// The export worker: rewrites the clock files that video software (vMix, OBS)
// reads, once per displayed second while exporting is on.
//
// The tick loop hands a snapshot object to svc.feed.export_q; the worker takes it and
// writes the files selected by the snapshot's exportFormats into EXPORT_DIR:
//   "txt"  -> clock.txt   one line, no line end
//   "csv"  -> clock.csv   header row and data row, RFC 4180, CR LF after each
//   "json" -> clock.json  [{"display":"05:00",...}]: one object in an array,
//                         the CSV's columns as members in column order, raw
//                         UTF-8, compact, no line end
//   "xml"  -> clock.xml   <?xml version="1.0" encoding="UTF-8"?> LF, then
//                         <clock><display>05:00</display>...</clock>, no line end
// always in that order, each with atomic_write (util/files.h), so a reader
// sees the old file or the new one, whole. The score switch advMode and the
// corners are read from the live state under LOCK, once per file; everything
// else comes from the snapshot. In JSON and XML the numeric columns are plain
// numbers: "minutes" 5 and "seconds" 7 where the CSV pads them to "05" and
// "07". Nothing here reports a failure: a file that cannot be written keeps
// its old content and the next export tries again.
//
// The builders are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/match_state.h"
#include "server/service.h"
#include "util/csv.h"  // csv_field, for the writers that include this header
#include "util/json_text.h"

namespace tavrin {

// What the export files show of the scores, read under LOCK for each file.
struct ExportScore {
  bool advMode = false;
  Corner coinA, coinB;  // meaningful only when advMode is true
};

// Reads advMode and, when it is true, both corners, under the match's LOCK.
ExportScore read_export_score(Service& svc);

// ISO 8601 extended local date and time with milliseconds cut (not rounded)
// and no zone designator: "2023-11-14T22:13:20.123".
std::string local_timestamp(int64_t wall_ms);

// One column of the export: its header text and its value, either as text
// (written unchanged in the CSV) or as a number (JSON and XML number).
struct ExportColumn {
  std::string name;
  std::string text;     // the CSV form of the value
  bool is_number = false;
  int64_t number = 0;   // the value when is_number
};

// The 9 columns (advMode false) or 17 columns (advMode true) in their order.
// Throws when the snapshot lacks a field the files need.
std::vector<ExportColumn> export_columns(const json& snap, const ExportScore& score, const std::string& timestamp);

std::string build_clock_txt(const json& snap, const ExportScore& score);
std::string build_clock_csv(const std::vector<ExportColumn>& cols);
std::string build_clock_json(const std::vector<ExportColumn>& cols);
std::string build_clock_xml(const std::vector<ExportColumn>& cols);

// Text escaped for XML character data: & < > " ' as entities, CR as &#13;
// (so a parser keeps it), other control characters that XML 1.0 forbids left out.
std::string xml_escape(const std::string& text);

// The modification time a rewrite of a clock file gets: at least one whole
// second after the file's present one, so a reader that polls the time in
// whole seconds (OBS's text source does) sees every rewrite, also two within
// one wall-clock second; the wall clock `now_ms` when that is later. A present
// time more than kClockSkewMs ahead of the wall clock (the clock was set
// back) is not followed: the file takes `now_ms`, which differs from it too.
inline constexpr int64_t kClockSkewMs = 5000;
int64_t next_clock_mtime(std::optional<int64_t> present_ms, int64_t now_ms);

// Writes the files selected by snap["exportFormats"] into EXPORT_DIR (read
// once), creating the folder first; skips everything when that fails. Each
// file's modification time follows next_clock_mtime. Never throws.
void do_export(Service& svc, const json& snap);

// Body of thread "export-worker": waits up to settings.export_wait for a
// snapshot from export_q, exports it, and goes on until stop is requested.
void export_worker(Service& svc, std::stop_token st);

}  // namespace tavrin
