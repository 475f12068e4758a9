// The "fields" export: the folder "fields" in the export folder with one small
// UTF-8 file per show value (exports/show_values.h), named after its key:
// clock.txt, round.txt, phase.txt, nameA.txt, ptsA.txt ... penB.txt,
// timerA.txt, timerB.txt, timerN.txt, result.txt, next.txt. Each file holds
// the value's text alone, without a line end, so a text source in OBS (or any
// tool that reads a file) shows just that piece.
//
// A file is rewritten only when its text changes, always with atomic_write
// and the clock files' rule for modification times (next_clock_mtime), so a
// reader sees every change whole. While a clock is about to move (its shown
// seconds change within kQuietBeforeMoveMs) only the clock files are written;
// the other changes wait until just after the move, so no other write stands
// in the way of the clock's own.
//
// FieldsWriter is used by one thread at a time (the worker "fields-export").
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>

#include "exports/show_values.h"
#include "server/service.h"

namespace tavrin {

inline constexpr int64_t kQuietBeforeMoveMs = 150;

class FieldsWriter {
 public:
  // Writes the changed values into `<export_dir>/fields`. `ms_to_move` is the
  // time until the clock's next move (ms_to_clock_move), if it runs.
  // Returns the keys written, in order. Never throws.
  std::vector<std::string> write(const std::string& export_dir, const ShowValues& values, int64_t now_ms,
                                 std::optional<int64_t> ms_to_move);

 private:
  std::string dir_;                          // the folder the texts below were written to
  std::map<std::string, std::string> done_;  // key -> text in its file
};

// True when the snapshot asks for the "fields" format with exporting on.
bool fields_wanted(const json& snap);

// Body of the worker "fields-export": the newest snapshot from the show feed,
// written as fields while the format is on, until stop.
void fields_export_worker(Service& svc, std::stop_token st);

}  // namespace tavrin
