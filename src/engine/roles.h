// What each role of a device may do with the match: the one check that every
// road (the control route, a page's WebSocket, the relay link) applies before
// an action reaches the match state.
//
//   operator  every action
//   control   every action (a path on the operator's disk stays the operator
//             machine's, as for any device)
//   judge     its own scorecards only
//   scorer    the corners' counters, the knockdowns, the side timers, and the
//             undo of its own change
//   viewer    nothing
// Pure; any thread.
#pragma once

#include <string>

#include "devices/device_store.h"

namespace tavrin {

bool role_may(DeviceRole role, const std::string& action);

}  // namespace tavrin
