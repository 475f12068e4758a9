// Idle connections against the operator's own requests.
//
// Opens idle connections to a running service in steps, from loopback
// addresses other than 127.0.0.1 (127.0.0.2 and on, `--per-addr` each, below
// the service's per-address cap), so the service counts them as LAN peers.
// They connect and send nothing, as a slowloris peer or a forgotten browser
// tab would. After each step it measures the operator's requests: `--probes`
// fresh loopback connections from 127.0.0.1, each sending GET /api/ping and
// reading the whole answer, timed from connect to the last byte.
//
// With `--slow-body 1` each connection sends a request head announcing a
// body of 1000 bytes and the body's first few bytes, then nothing: a
// slow-body peer, which holds a thread until the body's time limit.
//
// One line per step:
//   step opened=N held=N refused=N p50_ms=.. p99_ms=.. max_ms=.. failed=N [rss_kb=.. threads=..]
// held counts the idle connections still open (the service closes those it
// refuses). A last line names the largest held count at which the p99 stayed
// within --limit-ms (10) and no probe failed.
//
//   idle_conns --port P [--max 16000] [--step 2000] [--per-addr 60] [--probes 200] [--limit-ms 10] [--pid service]
//              [--slow-body 1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// source empty: the system picks 127.0.0.1 and the port, as a browser's connect does.
int connect_from(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (!source.empty() && (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
                          ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 127.0.0.2, 127.0.0.3, ... 127.0.1.0, ...: the k-th address other than 127.0.0.1.
std::string peer_address(int k) {
  const int n = k + 2;
  return "127." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

// One operator request: connect, GET /api/ping, the whole answer. Milliseconds, or -1.
double probe(int port) {
  const auto t0 = Clock::now();
  int fd = connect_from("", port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  double ms = -1;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    std::string got;
    char buf[2048];
    while (got.find("{\"ok\":true}") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.rfind("HTTP/1.1 200", 0) == 0 && got.find("{\"ok\":true}") != std::string::npos)
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  ::close(fd);
  return ms;
}

// Closes and forgets the connections the service has closed.
size_t drop_refused(std::vector<int>& fds) {
  std::vector<pollfd> p(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) p[i] = pollfd{fds[i], POLLIN, 0};
  ::poll(p.data(), p.size(), 0);
  size_t dropped = 0, keep = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (p[i].revents != 0) {
      ::close(fds[i]);
      ++dropped;
    } else {
      fds[keep++] = fds[i];
    }
  }
  fds.resize(keep);
  return dropped;
}

// "rss_kb=.. threads=.." of a process, from /proc; empty without a pid.
std::string process_figures(int pid) {
  if (pid <= 0) return "";
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return "";
  long rss = -1, threads = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::sscanf(line, "VmRSS: %ld", &rss);
    std::sscanf(line, "Threads: %ld", &threads);
  }
  std::fclose(f);
  return " rss_kb=" + std::to_string(rss) + " threads=" + std::to_string(threads);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, max = 16000, step = 2000, per_addr = 60, probes = 200, pid = 0, slow_body = 0;
  double limit_ms = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--port") port = std::atoi(v);
    else if (a == "--max") max = std::atoi(v);
    else if (a == "--step") step = std::atoi(v);
    else if (a == "--per-addr") per_addr = std::atoi(v);
    else if (a == "--probes") probes = std::atoi(v);
    else if (a == "--limit-ms") limit_ms = std::atof(v);
    else if (a == "--pid") pid = std::atoi(v);
    else if (a == "--slow-body") slow_body = std::atoi(v);
  }
  if (port <= 0 || step <= 0 || per_addr <= 0) {
    std::fprintf(stderr, "usage: idle_conns --port P [--max N] [--step N] [--per-addr N] [--probes N] [--limit-ms X]\n");
    return 2;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  std::vector<int> idle;
  size_t opened = 0, refused = 0;
  int best = -1;
  for (int target = 0; target <= max; target += step) {
    while (static_cast<int>(opened) < target) {
      int fd = connect_from(peer_address(static_cast<int>(opened) / per_addr), port);
      if (fd < 0) break;  // this side is out of descriptors or ports
      if (slow_body) {
        const std::string start = "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nContent-Length: 1000\r\n\r\n{\"action\":";
        (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      }
      idle.push_back(fd);
      ++opened;
    }
    // Give the service a moment to accept (or refuse) what was opened.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    refused += drop_refused(idle);
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < probes; ++i) {
      double t = probe(port);
      if (t < 0) ++failed;
      else ms.push_back(t);
    }
    const double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99), mx = percentile(ms, 1.0);
    std::printf("step opened=%zu held=%zu refused=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f failed=%d%s\n", opened,
                idle.size(), refused, p50, p99, mx, failed, process_figures(pid).c_str());
    std::fflush(stdout);
    if (failed == 0 && p99 <= limit_ms) best = std::max(best, static_cast<int>(idle.size()));
    if (static_cast<int>(opened) < target) break;  // could not open more
  }
  std::printf("result held_within_limit=%d limit_ms=%.1f\n", best, limit_ms);
  for (int fd : idle) ::close(fd);
  return 0;
}
