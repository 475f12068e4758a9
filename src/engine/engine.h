// The clock engine inside the Service: the one place where the engine's core
// (phase.h, actions.h, snapshot.h, on a bare MatchState) meets the Service's
// match state, its LOCK, its clock, its queues and the values the snapshot
// shows.
//
// Every function here takes LOCK itself (it is re-entrant, so a caller that
// already holds it may call them too).
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "engine/actions.h"
#include "engine/feed.h"
#include "engine/origin.h"
#include "engine/phase.h"
#include "engine/ring.h"
#include "engine/snapshot.h"
#include "server/service.h"
#include "util/json_text.h"

namespace tavrin {

// A new snapshot (29 members, then bout) of the Service's match state.
json snapshot(Service& svc);

// Offers one payload to bcast_q (a message for every page, whatever its feed)
// and relay_q without waiting.
void ws_broadcast(Service& svc, Payload payload);

// The tick loop's private memories and one pass of it, separate from the
// thread so tests can drive passes one at a time with a fake clock.
// One pass: a phase step under LOCK, a snapshot, its compact encoding
// published when it differs from the last one or the heartbeat is due (the
// default feed), the same bytes published on the changes feed when its rule
// (engine/feed.h) says so, and the snapshot handed to export_q once per change
// of `seconds` while exporting. Both feeds share one encoding per snapshot.
// The default feed goes to bcast_q and the default event streams; the changes
// feed to bcast_q (numbered, see Publication), the changes event streams and
// relay_q. Never waits for a consumer. Returns false when the pass failed
// (skipped).
class TickLoop {
 public:
  explicit TickLoop(Service& svc) : svc_(svc) {}
  bool pass();
  // True after a pass that found nobody to publish for (see
  // Settings::idle_when_unobserved): it stepped the phase machine only.
  bool idle() const { return idle_; }
  // True after a pass whose only consumers take the changes feed (pages and
  // streams that asked for it, the relay link) and no export runs: nothing
  // needs a pass before changes_wait(), an action or a new consumer.
  bool slow() const { return slow_; }
  // After a slow pass: the time until the changes feed may next publish by
  // the passage of time alone (a shown second, the end of the undo offer, the
  // heartbeat).
  Settings::ms changes_wait() const { return changes_wait_; }

 private:
  Service& svc_;
  Payload prev_data_;  // bytes last published; null before the first
  double last_hb_ts_ = 0;
  std::optional<int64_t> last_exp_sec_;
  bool idle_ = false;
  bool slow_ = false;
  int64_t last_recovery_ts_ = 0;
  ChangesFeed changes_;
  uint64_t changes_seq_ = 0;  // number of the changes feed's last publication
  Settings::ms changes_wait_{0};
};

// How long the tick loop sleeps after a pass: the tick period, or less when
// the running phase's deadline (phaseEndTs, or flashEndTs during the end
// flash) or a running side timer's comes sooner, so the step happens at the
// deadline.
// When idle, the same deadline rule applies with idle_tick_period in place of
// the tick period.
Settings::ms next_pass_delay(Service& svc, bool idle = false);

// Body of thread "tick-loop": a pass, then a sleep of next_pass_delay() (after
// a slow pass the idle form, and no longer than changes_wait()) that an
// applied action cuts short (Service::wake_tick_loop), until stop.
void tick_loop(Service& svc, std::stop_token st);

// Applies one action message: the name check, the sender's role check
// (action_permitted) and the cleaning without a lock, the action under LOCK,
// then what the action asks for (a new export folder, still under LOCK). An
// action the sender's role does not allow is never applied: it is shown as
// bout.refused (param "role"). Never throws, reports nothing. Wakes the tick loop so the
// change is published at once. `from` says who sent it (the service itself
// when left out).
void apply_action(Service& svc, const json& action, const json& params, const ActionOrigin& from = {});

// Whether `from` may send the action `name` (engine/roles.h): its role allows
// it, and a named device is still in the store with that role (a revoked
// key's open sessions can do nothing more). Every road asks this before it
// applies an action, and apply_action asks again.
bool action_permitted(Service& svc, const ActionOrigin& from, const std::string& name);

// Who sent a message the relay passed down. The relay carries every window
// over one link, so they share one device id; a named device's window is
// named by the relay with its key's digest ("relayKey"), and takes that
// device's role; a digest that names no device here may do nothing; any
// other window holds the console's key (the operator).
ActionOrigin relay_sender(Service& svc, const json& message);

// The bout's judges from the device store: the judge devices in the order
// they were made, the first kJudgesMax. Called at start and after every
// change of the devices. Takes LOCK.
void refresh_judges(Service& svc);

// Hands what a change of the export folder gave for the preferences file to
// the card store, which tries a failed save again and shows it.
void note_prefs_save(Service& svc, const json& folder_result);

}  // namespace tavrin
