// What the rest of the service uses of the live push: the connection report
// and the two workers.
#pragma once

#include <stop_token>

#include "server/service.h"
#include "util/json_text.h"

namespace tavrin {

// connStatus: {"local": {...}, "lan": {...}, "tunnel": {...}}. Takes ws_lock;
// called by snapshot() while LOCK is held.
json ws_connection_status(Service& svc);

// Number of page connections receiving broadcasts. Takes ws_lock.
size_t ws_page_count(Service& svc);

// Bodies of threads "ws-bcast" and "ws-ping".
void ws_broadcast_worker(Service& svc, std::stop_token st);
void ws_ping_loop(Service& svc, std::stop_token st);

}  // namespace tavrin
