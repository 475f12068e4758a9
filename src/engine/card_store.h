// The card's files: the queue file and the recovery file in the data folder,
// and the bout records (bout-<n>.csv, bout-<n>.json) in the export folder.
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
//
// A file that does not read at start is set aside (renamed with
// ".unreadable-<ms>" after its name) with a console line; start goes on.
// Lock order: LOCK before the store's lock; the worker takes LOCK only with
// the store's lock released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "server/service.h"
#include "util/json_text.h"
#include "util/mutex.h"

namespace tavrin {

inline constexpr const char* kQueueFile = "tavrin_queue.json";
inline constexpr const char* kRecoveryFile = "tavrin_recovery.json";
// How often, at most, the recovery file follows a running clock.
inline constexpr int64_t kRecoveryPeriodMs = 1000;

class CardStore {
 public:
  explicit CardStore(std::string datadir) : datadir_(std::move(datadir)) {}

  // Requests; any thread, LOCK held or not. Each wakes the worker.
  void save_queue(std::string text);
  void save_record(json record);
  void save_recovery();

  // Writes everything requested so far, on the calling thread (the worker's
  // pass; tests call it directly). Takes LOCK briefly to read the state.
  void flush(Service& svc);

  // Body of thread "card-store".
  void run(Service& svc, std::stop_token st);

  std::string queue_path() const { return datadir_ + "/" + kQueueFile; }
  std::string recovery_path() const { return datadir_ + "/" + kRecoveryFile; }

 private:
  std::string datadir_;
  Mutex mu_ ACQUIRED_AFTER(Service::LOCK);
  std::condition_variable_any cv_;
  std::optional<std::string> queue_text_ GUARDED_BY(mu_);
  std::vector<json> records_ GUARDED_BY(mu_);
  bool recovery_due_ GUARDED_BY(mu_) = false;
};

// At start, into the fresh state: the queue from its file, and the recovery
// file as an offer when it holds a bout under way. Never fails; a file that
// does not read is set aside. Takes LOCK.
void load_card_files(Service& svc);

// The record's two files, as they are written.
std::string bout_record_csv(const json& record);
std::string bout_record_name(const json& record, const char* ext);

// A name of a record file: "bout-<n>.csv" or "bout-<n>.json".
bool is_bout_record_name(const std::string& name);

}  // namespace tavrin
