// Every period and limit of the service, with its production value. Tests build
// a Service with a shortened copy; nothing else reads a literal period.
#pragma once

#include <chrono>
#include <cstddef>

#include "util/json_text.h"

namespace tavrin {

struct Settings {
  using ms = std::chrono::milliseconds;
  // Clock engine
  ms tick_period{33};
  // With no page connection, no active relay link and no export, a pass only
  // steps the phase machine (nobody would read what it publishes) and the
  // loop sleeps until the next deadline, an action or a new consumer, at most
  // idle_tick_period; and the relay queue is offered payloads only while the
  // relay link is active. Off, the loop publishes as if every consumer were
  // present (tests of the publish rule).
  bool idle_when_unobserved = true;
  ms idle_tick_period{1000};
  double heartbeat_s = 1.5;
  // Event stream
  ms sse_period{100};
  ms sse_send_limit{15000};
  // WebSocket pages
  ms ws_send_limit{2000};
  ms keepalive_period{20000};
  double zombie_threshold_s = 45.0;
  // A frame longer than the largest action message ends the session unread.
  size_t ws_max_payload = kActionMessageMaxBytes;
  // After failing a page for a broken rule, how long its remaining input may
  // be read and dropped so that the close frame is not lost to a reset.
  ms ws_fail_linger{2000};
  // Exports
  ms export_wait{5000};
  // The card's files: how long a file that could not be written waits before
  // it is tried again (a new request tries at once).
  ms store_retry{2000};
  ms browse_wait{120000};
  // Host information
  ms perf_window{150};
  ms perf_wait{2000};
  // Relay link
  ms relay_io_limit{10000};
  double relay_pause_initial_s = 0.5;
  double relay_pause_factor = 1.5;
  double relay_pause_max_s = 30.0;
  // Larger than an action message: the relay link carries every window's
  // messages, and one window's oversized message is dropped unparsed rather
  // than ending the link for all of them.
  size_t relay_max_payload = 1 << 20;
  size_t relay_max_head = 64 * 1024;
  ms watchdog_period{45000};
  ms probe_limit{8000};
  int watchdog_failures = 2;
  // Connection threads
  size_t connection_stack = 256 * 1024;
  // Request heads: the whole head's size, and the time from its first byte
  // to its end (an idle persistent connection waits without limit).
  size_t max_request_head = 64 * 1024;
  ms request_head_time{30000};
  // A request body, from the end of its head to its last byte (408 past it).
  ms request_body_time{30000};
  // Connections from one address other than this machine's loopback.
  size_t connections_per_peer = 64;
  // Connections from all addresses other than loopback together (each holds
  // a thread): at most lan_connections_max, and fewer where the system would
  // refuse threads sooner: the thread headroom when serving starts, less
  // loopback_thread_reserve threads that only loopback connections (the
  // operator's own machine) and the service's own threads may use.
  size_t lan_connections_max = 2048;
  int64_t loopback_thread_reserve = 128;
  // The thread headroom to assume instead of asking the system (tests); < 0: ask.
  int64_t thread_headroom_override = -1;
  // Descriptors that only loopback connections (the operator's own machine)
  // and the service itself may use.
  int loopback_fd_reserve = 128;
};

}  // namespace tavrin
