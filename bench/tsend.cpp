// t_send: the cost of one bare send() of the real broadcast frame on loopback,
// the floor under the broadcast worker's cost. N loopback TCP connections are
// opened to a drain thread (its own CPU, an epoll loop that reads and discards
// everything); the sending thread writes the frame once to each of the N
// sockets, then sleeps the tick period, like one broadcast pass, for a bounded
// number of passes. The figure is the sending thread's CPU time per send()
// (CLOCK_THREAD_CPUTIME_ID), with the wall time per send beside it.
//
//   tsend --frame-file F [--clients 100] [--passes 150] [--period-ms 33]
//         [--send-cpu C] [--drain-cpu D]
// F holds the payload (one compact snapshot); the frame is 0x81, its length
// part and the payload, as the service writes it.
//
//   tsend --wake-floor [--passes 300] [--period-ms 33] [--send-cpu C] [--drain-cpu D]
// The floor under idle CPU instead: one thread wakes every period from a timed
// condition-variable wait and signals a second thread (on another CPU), which
// wakes too, as the tick loop wakes a consumer; nothing else is done. Prints
// each thread's CPU time per wake-up and the CPU % of one core that 30 such
// wake-ups a second cost on this machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}
double mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::string frame_of(const std::string& p) {
  std::string f;
  f += static_cast<char>(0x81);
  if (p.size() < 126) {
    f += static_cast<char>(p.size());
  } else if (p.size() <= 0xFFFF) {
    f += static_cast<char>(126);
    f += static_cast<char>((p.size() >> 8) & 0xFF);
    f += static_cast<char>(p.size() & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(p.size()) >> (8 * i)) & 0xFF);
  }
  return f + p;
}

}  // namespace

int wake_floor(int passes, int period_ms, int cpu_a, int cpu_b) {
  std::mutex m;
  std::condition_variable cv_tick, cv_peer;
  bool posted = false, done = false;
  double peer_cpu = 0;
  std::thread peer([&] {
    pin(cpu_b);
    const double c0 = thread_cpu_ns();
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv_peer.wait(lk, [&] { return posted || done; });
      if (done) break;
      posted = false;
    }
    peer_cpu = thread_cpu_ns() - c0;
  });
  pin(cpu_a);
  const double c0 = thread_cpu_ns(), w0 = mono_ns();
  {
    std::unique_lock<std::mutex> lk(m);
    for (int p = 0; p < passes; ++p) {
      cv_tick.wait_for(lk, std::chrono::milliseconds(period_ms), [] { return false; });
      posted = true;
      cv_peer.notify_one();
    }
    done = true;
    cv_peer.notify_one();
  }
  const double tick_cpu = thread_cpu_ns() - c0, wall = mono_ns() - w0;
  peer.join();
  std::printf("wake_floor passes=%d period_ms=%d\n", passes, period_ms);
  std::printf("wake_floor waker_us_per_wake=%.1f woken_us_per_wake=%.1f cpu_pct=%.3f\n", tick_cpu / passes / 1e3,
              peer_cpu / passes / 1e3, (tick_cpu + peer_cpu) / wall * 100.0);
  return 0;
}

int main(int argc, char** argv) {
  std::string frame_file;
  bool wake = false;
  int clients = 100, passes = 150, period_ms = 33, send_cpu = -1, drain_cpu = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] {
      if (i + 1 >= argc) die("missing value");
      return std::string(argv[++i]);
    };
    if (a == "--frame-file") frame_file = next();
    else if (a == "--clients") clients = std::stoi(next());
    else if (a == "--passes") passes = std::stoi(next());
    else if (a == "--period-ms") period_ms = std::stoi(next());
    else if (a == "--send-cpu") send_cpu = std::stoi(next());
    else if (a == "--drain-cpu") drain_cpu = std::stoi(next());
    else if (a == "--wake-floor") wake = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (wake && passes >= 1 && passes <= 100000 && period_ms >= 1) return wake_floor(passes, period_ms, send_cpu, drain_cpu);
  if (frame_file.empty() || clients < 1 || clients > 10000 || passes < 1 || passes > 100000) {
    std::fprintf(stderr, "usage: tsend --frame-file F [--clients N] [--passes P] [--period-ms MS]\n");
    return 2;
  }
  std::ifstream in(frame_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string payload = ss.str();
  while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r')) payload.pop_back();
  if (payload.empty()) die("empty frame file");
  const std::string frame = frame_of(payload);

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(lfd, 1024) != 0) die("listen");
  socklen_t al = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);

  std::vector<int> out, back;
  for (int i = 0; i < clients; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);  // sends never block
    if (s < 0) die("accept");
    int one = 1;
    // The service's page sockets: accepted side, no-delay, blocking writes.
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out.push_back(s);
    back.push_back(c);
  }

  std::atomic<bool> done{false};
  std::thread drain([&] {
    pin(drain_cpu);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < back.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = back[i];
      ::epoll_ctl(ep, EPOLL_CTL_ADD, back[i], &ev);
    }
    std::vector<epoll_event> evs(1024);
    static char buf[1 << 16];
    while (!done.load()) {
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 20);
      for (int e = 0; e < n; ++e)
        while (::recv(evs[e].data.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(ep);
  });

  pin(send_cpu);
  std::vector<double> cpu_per_send, wall_per_send;
  long short_writes = 0;
  for (int p = 0; p < passes; ++p) {
    const double c0 = thread_cpu_ns(), w0 = mono_ns();
    for (int s : out) {
      ssize_t n = ::send(s, frame.data(), frame.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(frame.size())) ++short_writes;
    }
    const double c1 = thread_cpu_ns(), w1 = mono_ns();
    cpu_per_send.push_back((c1 - c0) / clients);
    wall_per_send.push_back((w1 - w0) / clients);
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
  }
  done.store(true);
  drain.join();
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto p99 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1))];
  };
  std::printf("frame_bytes=%zu clients=%d passes=%d\n", frame.size(), clients, passes);
  std::printf("tsend_cpu_ns median=%.0f p99=%.0f\n", median(cpu_per_send), p99(cpu_per_send));
  std::printf("tsend_wall_ns median=%.0f p99=%.0f\n", median(wall_per_send), p99(wall_per_send));
  std::printf("short_writes=%ld\n", short_writes);
  for (int s : out) ::close(s);
  for (int c : back) ::close(c);
  ::close(lfd);
  return 0;
}
