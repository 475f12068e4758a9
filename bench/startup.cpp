// Start-up time: from the fork of a server process until a GET of a URL on
// 127.0.0.1 answers 200. The child is started as given (argument vector, no
// shell), the parent retries a connect and request every 200 µs, records the
// time and then ends the child (SIGINT, SIGKILL after 2 s). Repeated for a
// number of rounds; prints each round and the median.
//
//   startup --port P [--path /api/ping] [--rounds 5] [--cpu C] -- program args...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One attempt: true when the answer's status line says 200.
bool answers(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64];
      size_t got = 0;
      while (got < 12) {
        ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ok = got >= 12 && std::memcmp(buf, "HTTP/1.", 7) == 0 && std::memcmp(buf + 9, "200", 3) == 0;
    }
  }
  ::close(fd);
  return ok;
}

void end_child(pid_t pid) {
  ::kill(pid, SIGINT);
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, rounds = 5, cpu = -1;
  std::string path = "/api/ping";
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) break;
    if (a == "--port") port = std::stoi(argv[++i]);
    else if (a == "--path") path = argv[++i];
    else if (a == "--rounds") rounds = std::stoi(argv[++i]);
    else if (a == "--cpu") cpu = std::stoi(argv[++i]);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (port <= 0 || i >= argc || rounds < 1 || rounds > 100) {
    std::fprintf(stderr, "usage: startup --port P [--path /api/ping] [--rounds 5] [--cpu C] -- program args...\n");
    return 2;
  }
  if (answers(port, path)) {
    std::fprintf(stderr, "startup: port %d already answers\n", port);
    return 2;
  }
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    std::fflush(stdout);
    const auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      std::freopen("/dev/null", "w", stdout);
      ::execvp(argv[i], argv + i);
      _exit(127);
    }
    const auto limit = t0 + std::chrono::seconds(10);
    bool up = false;
    while (Clock::now() < limit) {
      if (answers(port, path)) {
        up = true;
        break;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double el = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    end_child(pid);
    if (!up) {
      std::fprintf(stderr, "startup: no answer on port %d\n", port);
      return 1;
    }
    ms.push_back(el);
    std::printf("round %d: %.1f ms\n", r + 1, el);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("startup_ms median=%.1f min=%.1f max=%.1f\n", ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
