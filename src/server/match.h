// The match of one Service: the match state `st` and its re-entrant lock
// `LOCK`, both private, and the few things the rest of the service does with
// them: apply an action, step the phase machine, take a snapshot, and read or
// change the state under the lock.
//
// Nothing outside this object takes LOCK or touches `st`: every function
// here takes LOCK itself and holds it only for the state's work, never for a
// disk write, a network write or a wait. The card's files are only requested
// under LOCK (the card store writes them on its own thread). What an action
// leaves that needs the disk or another lock (a new export folder, the export
// switch to remember) is handed back, to be done once LOCK is released but
// before the next action starts, so those steps keep the actions' order.
//
// Lock order: the actions' order lock, then LOCK, then the locks taken by what
// is called under it (the card store's, ws_lock in the connection report).
// The Service has one Match; tests make their own.
// Code that already holds LOCK (inside with_state) never applies an action.
// Any thread may call any method.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/match_state.h"
#include "engine/origin.h"
#include "engine/snapshot.h"
#include "platform/clock.h"
#include "util/json_text.h"
#include "util/mutex.h"

namespace tavrin {

// How often, at most, the recovery file follows a running clock.
inline constexpr int64_t kRecoveryPeriodMs = 1000;

// The requests for the card's files that an action or a step of the match
// makes (the card store writes them on a thread of its own). Called under
// LOCK, so each only leaves a request and never waits for the disk.
class CardRequests {
 public:
  virtual ~CardRequests() = default;
  virtual void save_queue(std::string text) = 0;
  virtual void save_record(json record) = 0;
  virtual void save_recovery() = 0;
};

class Match {
 public:
  Match(std::shared_ptr<Clock> clock, CardRequests& store);
  Match(const Match&) = delete;
  Match& operator=(const Match&) = delete;

  // What an applied action leaves for after LOCK: the export switch and
  // formats to remember in the preferences, and a new export folder asked for
  // from the operator's machine.
  struct AfterAction {
    std::string name;  // the action's name
    std::optional<std::pair<bool, std::vector<std::string>>> export_prefs;
    std::optional<std::string> export_dir;
    // The broadcast graphics to remember in the preferences (action graphics).
    std::optional<json> graphics_prefs;
  };

  // Applies one action with cleaned parameters under LOCK: the action, the
  // card's requests, the refusal of a folder change from another device. Then,
  // with LOCK released and before any other action, `after` does what the
  // action left. An action that throws keeps what it had changed, has its
  // card requests made, skips `after`, and the exception goes on.
  void apply(const std::string& name, const json& clean, const ActionOrigin& from,
             const std::function<void(const AfterAction&)>& after) EXCLUDES(LOCK, order_mu_);

  // One step of the phase machine at the clock's time, with the card's
  // requests that follow it (the record of the rounds; the recovery file on a
  // phase change, and at most once a second while a clock runs, counted from
  // `last_recovery_ts`, the caller's memory of its last request). True when
  // exporting is on with at least one format.
  bool step(int64_t& last_recovery_ts) EXCLUDES(LOCK);

  // The wall time now and the nearest deadline of the running phase or a
  // side timer, if any.
  std::pair<int64_t, std::optional<int64_t>> next_deadline() const EXCLUDES(LOCK);

  // A snapshot (29 members, then bout) of the state at the clock's time, with
  // the values other modules own, read by the caller before; the connection
  // report is asked for under LOCK (LOCK before ws_lock).
  json snapshot(SnapshotInputs in, const std::function<json()>& connection_report) const EXCLUDES(LOCK);

  // Runs f(st) under LOCK and returns what it returns: the few readers and
  // writers of the state outside actions and the tick (the card store, the
  // export files, the service's start). f must not apply an action.
  template <class F>
  decltype(auto) with_state(F&& f) {
    MutexLock g(LOCK);
    return std::forward<F>(f)(st);
  }
  template <class F>
  decltype(auto) with_state(F&& f) const {
    MutexLock g(LOCK);
    return std::forward<F>(f)(static_cast<const MatchState&>(st));
  }

  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  // The action of the bout itself (everything but the graphics), with its
  // card requests and what it leaves for after LOCK.
  void apply_bout_action(const std::string& name, const json& clean, const ActionOrigin& from, int64_t now,
                         AfterAction& left) REQUIRES(LOCK);

  const std::shared_ptr<Clock> clock_;
  CardRequests& store_;
  // One action at a time from the state's change to the end of its after-step.
  Mutex order_mu_ ACQUIRED_BEFORE(LOCK);
  mutable RecursiveMutex LOCK;
  MatchState st GUARDED_BY(LOCK);
};

}  // namespace tavrin
