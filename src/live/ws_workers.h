// The two live-push workers: the broadcast worker, which writes each published
// snapshot to every page connection, and the keep-alive worker, which pings
// the pages and ends the silent ones.
#pragma once

#include <stop_token>

#include "server/service.h"

namespace tavrin {

// Bodies of threads "ws-bcast" and "ws-ping".
void ws_broadcast_worker(Service& svc, std::stop_token st);
void ws_ping_loop(Service& svc, std::stop_token st);

}  // namespace tavrin
