// tavrin-relay: the relay node. Behind nginx (which terminates TLS and serves
// the pages); several nodes share their rooms through Redis.
//
//   tavrin-relay --listen 127.0.0.1:PORT [--node-id ID] [--room-ttl S] [--head-time S]
//                [--redis-file FILE] [--max-connections N]
//
// --room-ttl: how long windows wait for a console that went away (20 s);
// --head-time: a request's head, and then its body, must arrive within it (10 s).
//
// The Redis address (redis://[:PASSWORD@]HOST:PORT or rediss://...) comes from
// the environment variable TAVRIN_RELAY_REDIS or from the first line of
// --redis-file, never from the command line, which every user of the machine
// can read.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/socket.h"
#include "relaynode/node.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

int usage() {
  std::fprintf(stderr,
               "usage: tavrin-relay --listen 127.0.0.1:PORT [--node-id ID] [--room-ttl S] [--head-time S] "
               "[--redis-file FILE] [--max-connections N]\n");
  return 2;
}

bool to_count(const char* s, long max, long& out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin::relaynode;
  NodeOptions opt;
  std::string redis_url;
  if (const char* e = std::getenv("TAVRIN_RELAY_REDIS")) redis_url = e;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    long n = 0;
    if (a == "--listen") {
      const std::string s = v;
      const size_t colon = s.rfind(':');
      if (colon == std::string::npos || !to_count(s.c_str() + colon + 1, 65535, n)) return usage();
      opt.host = s.substr(0, colon);
      opt.port = static_cast<int>(n);
    } else if (a == "--node-id") {
      opt.node_id = v;
      if (opt.node_id.empty() || opt.node_id.size() > 64) return usage();
    } else if (a == "--room-ttl") {
      if (!to_count(v, 3600, n) || n < 1) return usage();
      opt.room_ttl_s = static_cast<int>(n);
    } else if (a == "--head-time") {
      if (!to_count(v, 600, n) || n < 1) return usage();
      opt.head_ms = static_cast<int>(n) * 1000;
    } else if (a == "--max-connections") {
      if (!to_count(v, 1000000, n) || n < 1) return usage();
      opt.max_connections = static_cast<size_t>(n);
    } else if (a == "--redis-file") {
      std::ifstream f(v);
      if (!f || !std::getline(f, redis_url)) {
        std::fprintf(stderr, "tavrin-relay: cannot read %s\n", v);
        return 1;
      }
      while (!redis_url.empty() && (redis_url.back() == '\r' || redis_url.back() == ' ')) redis_url.pop_back();
    } else {
      return usage();
    }
  }
  if (!redis_url.empty()) {
    opt.redis = parse_redis_url(redis_url);
    // The address may hold a password: it is never printed.
    if (!opt.redis) {
      std::fprintf(stderr, "tavrin-relay: the Redis address is not of the form redis://[:PASSWORD@]HOST:PORT\n");
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  tavrin::raise_descriptor_limit();
  return run_node(opt, g_stop);
}
