// The card's files: the queue file, the recovery file and the bout number
// sequence in the data folder, the card results of the run beside them, and
// the bout records (bout-<n>.csv, bout-<n>.json) in the export folder.
//
// Nothing here writes under LOCK or on the tick loop: the actions and the tick
// loop only leave a request (a few words under the store's own lock), and the
// thread "card-store" writes, each file with atomic_write. The recovery file
// holds the match state after each change and at most once a second while a
// clock runs; while a recovery offer waits for the operator it is left as it
// is, so the interrupted bout stays on disk until the operator decides.
//
//   tavrin_queue.json      {"items":[{nameA,colorA,nameB,colorB,rounds,
//                          roundSeconds,restSeconds}...],"pos":n}
//   tavrin_recovery.json   {"savedTs":ms,"state":{...the match state...}}
//   tavrin_sequence.json   {"next":n}: the number the next bout takes, so a
//                          new run never reuses the names of the last one
//   card-results.csv/.json one row per bout of this run, rewritten as each
//                          bout ends
//
// A write that fails is kept in memory and tried again (at the next request
// and every Settings::store_retry while something waits); what waits is shown
// in the match state (CardState::unsaved, the snapshot's bout.unsaved). The
// preferences file is written by its routes; a failed save of it is handed
// here (note_prefs) to be tried again the same way.
//
// A record never replaces a file it did not write in this run: when
// bout-<n>.csv or .json is already there, the bout's files take the first
// free name bout-<n>-<k>.
//
// A file that does not read at start is set aside (renamed with
// ".unreadable-<ms>" after its name) with a console line; start goes on.
// Lock order: the match's LOCK before the store's lock, PREFS_LOCK before
// the store's lock; the worker takes LOCK and PREFS_LOCK only with the
// store's lock released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "server/match.h"
#include "server/service.h"
#include "util/json_text.h"
#include "util/mutex.h"

namespace tavrin {

inline constexpr const char* kQueueFile = "tavrin_queue.json";
inline constexpr const char* kRecoveryFile = "tavrin_recovery.json";
inline constexpr const char* kSequenceFile = "tavrin_sequence.json";
inline constexpr const char* kResultsCsv = "card-results.csv";
inline constexpr const char* kResultsJson = "card-results.json";
class CardStore : public CardRequests {
 public:
  explicit CardStore(std::string datadir) : datadir_(std::move(datadir)) {}

  // Requests; any thread, LOCK held or not. Each wakes the worker.
  void save_queue(std::string text) override;
  void save_record(json record) override;
  void save_recovery() override;
  // The preferences file again, from PREFS (the export switch changed).
  void save_prefs();
  // What a route's own save of the preferences file gave: "" when written,
  // else the system's text (then it is tried again here).
  void note_prefs(const std::string& error);

  // Writes everything requested so far, on the calling thread (the worker's
  // pass; tests call it directly), and shows what still waits in the state.
  // Takes LOCK and PREFS_LOCK briefly. True when nothing failed (nothing
  // waits to be tried again).
  bool flush(Service& svc);

  // Body of thread "card-store".
  void run(Service& svc, std::stop_token st);

  // The number the next bout takes (read from the sequence file at start).
  void set_next_number(int64_t n);

  std::string queue_path() const { return datadir_ + "/" + kQueueFile; }
  std::string recovery_path() const { return datadir_ + "/" + kRecoveryFile; }
  std::string sequence_path() const { return datadir_ + "/" + kSequenceFile; }
  const std::string& datadir() const { return datadir_; }

 private:
  bool requested() const REQUIRES(mu_);
  std::string datadir_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::string> queue_text_ GUARDED_BY(mu_);
  std::vector<json> records_ GUARDED_BY(mu_);
  bool recovery_due_ GUARDED_BY(mu_) = false;
  bool prefs_due_ GUARDED_BY(mu_) = false;
  bool results_due_ GUARDED_BY(mu_) = false;
  bool sequence_due_ GUARDED_BY(mu_) = false;
  bool fresh_ GUARDED_BY(mu_) = false;  // a request came since the last pass
  int64_t next_number_ GUARDED_BY(mu_) = 1;
  // This run's files: each bout number's base name in the export folder, and
  // each bout's row of the card results.
  std::map<int64_t, std::string> names_ GUARDED_BY(mu_);
  std::map<int64_t, json> results_ GUARDED_BY(mu_);
  // What could not be written, by what and file; retried until it is.
  std::map<std::string, UnsavedFile> failed_ GUARDED_BY(mu_);
  std::vector<UnsavedFile> shown_ GUARDED_BY(mu_);  // what the state shows now
};

// At start, into the fresh state: leftover temporary files of ours swept from
// the data and export folders, the queue from its file, the bout number from
// the sequence file, and the recovery file as an offer when it holds a bout
// under way. Never fails; a file that does not read is set aside. Takes LOCK.
void load_card_files(Service& svc);

// The record's two files, as they are written.
std::string bout_record_csv(const json& record);
std::string bout_record_name(const json& record, const char* ext);

// The card results' files from their rows (card_result_row of each record).
json card_result_row(const json& record);
std::string card_results_csv(const std::vector<json>& rows);
json card_results_json(const std::vector<json>& rows);

// One field of a CSV file of ours: quoted when it holds the separator, a
// quote or a line end.
std::string record_csv_field(const std::string& text);

// A length as a spreadsheet reads it at a glance: m:ss.s (tenths cut).
std::string duration_text(int64_t ms);

// A name of a record file: "bout-<n>.csv" or "bout-<n>.json", or with a
// "-<k>" after the number.
bool is_bout_record_name(const std::string& name);

// Removes the temporary files that an interrupted atomic_write of one of our
// files left in `dir` ("<our file>.tmp.<8 characters>"). Returns how many.
int sweep_temp_files(const std::string& dir);

}  // namespace tavrin
