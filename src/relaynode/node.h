// The relay node: rooms made by consoles' links, the windows that watch and
// control them, and (with Redis) the rooms of other nodes. One thread runs
// one event loop over non-blocking sockets (epoll); a Redis link, when one is
// configured, runs on a thread of its own (relaynode/redis_link.h).
//
// It speaks plain HTTP/1.1 and WebSocket on a loopback address; nginx in front
// terminates TLS and serves the pages. Linux only.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "relaynode/resp.h"

namespace tavrin::relaynode {

struct NodeOptions {
  std::string host = "127.0.0.1";
  int port = 8790;              // 0: any free port (the chosen one is printed)
  std::string node_id;          // empty: made from the host name, the port and a random part
  std::optional<RedisAddress> redis;
  int room_ttl_s = 20;          // how long windows wait for a console that went away
  size_t max_window_message = 4096;
  size_t max_console_message = 1 << 20;
  double window_rate = 20;      // messages a second, sustained
  double window_burst = 40;
  int head_ms = 10000;          // a request head, and then its body, within this
  size_t max_connections = 60000;
};

// Runs until `stop` is set (checked at least every 100 ms) or the listener
// fails. Writes "relay node listening on HOST:PORT" on standard output once it
// accepts connections. Returns the process's exit status.
int run_node(const NodeOptions& opt, std::atomic<bool>& stop);

// Lower-case hex SHA-256 of a key: what the node keeps and compares instead of
// the key itself.
std::string key_digest(std::string_view key);

}  // namespace tavrin::relaynode
