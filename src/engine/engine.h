// The clock engine: snapshot, phase machine, tick loop and control actions.
//
// Functions marked "caller holds LOCK" touch svc.st and expect the caller to
// hold svc.LOCK; the others take it themselves (it is re-entrant).
#pragma once

#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "server/service.h"
#include "util/json_text.h"

namespace tavrin {

// Wall clock in whole milliseconds, from the Service's clock.
int64_t ms(const Service& svc);
// Seconds as MM:SS (at least two minute digits: 100:00).
std::string fmt(int64_t seconds);

// A new 29-member snapshot object in its fixed order. Takes LOCK itself.
json snapshot(Service& svc);

// Phase machine (caller holds LOCK).
void start_round(Service& svc);
void start_rest(Service& svc);
void tick(Service& svc);

// One event of the state stream: "data: ", the snapshot's spaced encoding
// (always one line), and two line feeds.
std::string sse_event(const json& snap);

// Offers one payload to bcast_q and relay_q without waiting.
void ws_broadcast(Service& svc, Payload payload);

// The tick loop's private memories and one pass of it, separate from the
// thread so tests can drive passes one at a time with a fake clock.
// One pass: a phase step under LOCK, a snapshot, its compact encoding
// published when it differs from the last one or the heartbeat is due, and the
// snapshot handed to export_q once per change of `seconds` while exporting.
// Never waits for a consumer. Returns false when the pass failed (skipped).
class TickLoop {
 public:
  explicit TickLoop(Service& svc) : svc_(svc) {}
  bool pass();
  // True after a pass that found nobody to publish for (see
  // Settings::idle_when_unobserved): it stepped the phase machine only.
  bool idle() const { return idle_; }

 private:
  Service& svc_;
  Payload prev_data_;  // bytes last published; null before the first
  double last_hb_ts_ = 0;
  std::optional<int64_t> last_exp_sec_;
  bool idle_ = false;
};

// How long the tick loop sleeps after a pass: the tick period, or less when
// the running phase's deadline (phaseEndTs, or flashEndTs during the end
// flash) comes sooner, so the step happens at the deadline. Takes LOCK.
// When idle, the same deadline rule applies with idle_tick_period in place of
// the tick period.
Settings::ms next_pass_delay(Service& svc, bool idle = false);

// Body of thread "tick-loop": a pass, then a sleep of next_pass_delay() that
// an applied action cuts short (Service::wake_tick_loop), until stop.
void tick_loop(Service& svc, std::stop_token st);

// The 13 action names: the 12 of the vocabulary and "score".
extern const std::set<std::string> VALID_ACTIONS;

// Applies one action message; never throws, reports nothing. Wakes the tick
// loop so the change is published at once.
void apply_action(Service& svc, const json& action, const json& params);
json validate_params(const json& params);
void do_action(Service& svc, const std::string& action, const json& params);  // caller holds LOCK

}  // namespace tavrin
