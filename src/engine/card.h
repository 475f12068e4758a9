// The card: the bouts of an event in sequence. The queue of upcoming bouts,
// the number of the bout at the ring, the record of what really happens in it
// (every action with its time, the real length of each round and rest, the
// scores at the end of each round) and the offer to resume a bout that a
// crash or a closed window interrupted.
//
// Pure over a MatchState and a wall-clock time in milliseconds, like the rest
// of the engine's core; the caller owns the state's lock and does every disk
// write (the queue file, the recovery file, the record files) outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_text.h"

namespace tavrin {

// One upcoming bout: the corners' names and colours and its format.
struct QueuedBout {
  std::string nameA, colorA = "#E24B4A", nameB, colorB = "#64b5f6";
  int64_t rounds = 3, roundSeconds = 300, restSeconds = 60;
  // The bout's rule set ("points" or "10-point-must"); "" keeps the one in use.
  std::string rules;
};

// One row's problem in an import: the row number in the file (1 is the header
// row, 0 the file as a whole), the column concerned ("" when none) and a code
// the pages turn into a text: "encoding", "empty-file", "missing-column",
// "columns", "quote", "empty", "too-long", "number", "range", "too-many".
struct ImportError {
  int64_t row = 0;
  std::string column;
  std::string error;
};

// The outcome of the last import, shown on the operator page.
struct ImportReport {
  bool ok = false;
  int64_t count = 0;  // bouts imported (0 when refused)
  std::vector<ImportError> errors;
  int64_t ts = 0;
  std::string converted;  // the encoding the file was read from when not UTF-8 ("windows-1252"), else ""
};

// A file the card store could not write yet (it keeps it and tries again).
struct UnsavedFile {
  std::string what;   // "record", "queue", "recovery", "results" or "prefs"
  std::string name;   // the file's name
  std::string error;  // the system's text
};

// The scores when a round ended.
struct RoundScores {
  int64_t round = 0;
  int64_t ptsA = 0, warnA = 0, penA = 0, ptsB = 0, warnB = 0, penB = 0;
};

// One applied action of the bout with its time and its cleaned parameters.
struct ActionLog {
  int64_t ts = 0;
  std::string action;
  json params = json::object();
  size_t bytes = 0;  // params' compact size, counted by the log's bound (action_log.h); 0: not counted yet
};

// What the record of the bout at the ring holds so far. Its rounds and rests
// are the ring's log (RingState::log), the one account of real times.
struct BoutLog {
  int64_t startTs = 0;  // when the bout was loaded (or the card began)
  std::vector<ActionLog> actions;
  std::vector<RoundScores> scores;  // taken as each round of the ring's log ends
  int64_t logged = 0;               // entries of the ring's log whose scores are taken
  bool finished_seen = false;       // its end has been recorded
  int64_t result_seen_ts = 0;       // the result it was recorded with (its ts; 0 none)
};

struct CardState {
  int64_t number = 1;  // the bout at the ring, counted from 1
  std::vector<QueuedBout> queue;
  int64_t pos = 0;  // index of the next bout in the queue
  bool announce = true;  // the display announces the corners before round 1
  bool loaded = false;   // the bout at the ring was loaded from the queue
  BoutLog log;
  std::vector<std::string> records;  // record files written, oldest first
  std::optional<ImportReport> import;
  // A bout found in the recovery file at start: the file's whole content
  // ({"savedTs":..., "state":{...}}), offered until accepted or declined.
  std::optional<json> recovery;
  json recovery_view = nullptr;  // what the pages are shown of it (recovery_summary)
  // What the card store could not write yet; set by the store, shown as
  // bout.unsaved. Not part of a bout: never saved, never undone.
  std::vector<UnsavedFile> unsaved;
};

// Longest corner name or colour, in code points.
inline constexpr size_t kCardTextMax = 64;
// Most bouts a queue holds.
inline constexpr size_t kQueueMax = 500;
// Largest CSV an import takes, in bytes.
inline constexpr size_t kImportMax = 256 * 1024;

// The CSV columns an import reads, in the order an export of ours would write
// them. Every one but the colours and the rule set is required; names are
// compared ignoring ASCII case.
inline constexpr const char* kQueueColumns[] = {"nameA", "colorA",       "nameB",       "colorB",
                                                "rounds", "roundSeconds", "restSeconds", "rules"};

}  // namespace tavrin
