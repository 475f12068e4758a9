// Stand-in until the clock engine exists.
#include "engine/engine.h"

#include <thread>

namespace tavrin {

// Answers snapshots with an empty object, drops actions, and has the tick loop only sleep until
// stopped, leaving the match state untouched.
const std::set<std::string> VALID_ACTIONS = {"start", "stop", "pause", "resume", "reset", "adjustTime",
                                             "settings", "style", "setCountMode", "setCoins", "export", "exportConfig"};

int64_t ms(const Service& svc) { return svc.clock->wall_ms(); }
json snapshot(Service& svc) { return json::object(); }
void apply_action(Service&, const json&, const json&) {}
void tick_loop(Service& svc, std::stop_token st) {
  // Both are local, so no other code can notify them: only a stop request cuts a tick_period wait
  // short.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  while (!st.stop_requested()) cv.wait_for(lk, st, svc.settings.tick_period, [] { return false; });
}

}  // namespace tavrin
