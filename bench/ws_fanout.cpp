// WebSocket fan-out load generator: N page clients on a few epoll loops against a
// running service. For every received snapshot it takes the publish-to-receipt
// latency (the client's wall clock minus the snapshot's serverTime) and counts
// which published snapshots each client got. A snapshot counts as published
// when any client received it (its serverTime is unique per tick). The
// service's CPU and RSS come from /proc/<pid>. Optional stalled clients connect
// with a small receive buffer and never read.
//
// Self-contained on purpose: it shares no code with the service it measures.
//
//   ws_fanout --port P --pid PID [--clients 500] [--seconds 20] [--warmup 2]
//             [--stalled 0] [--start] [--threads 4]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// Printed to stdout with exit code 0 for --help, and to stderr with exit code 2 when no port was
// given.
const char* const kUsage =
    "usage: ws_fanout --port P [--pid PID] [--clients 500] [--seconds 20] [--warmup 2] [--stalled 0]\n"
    "                 [--start] [--threads 4] [--latency-file PATH] [--actions K]\n"
    "  --start         one client starts the round after connecting\n"
    "  --stalled K     K more clients with a 4 KB receive buffer that never read\n"
    "  --latency-file  every publish-to-receipt sample (ms), one per line\n"
    "  --actions K     instead of the window: K \"start\" actions from one client (each\n"
    "                  followed by a \"reset\"), each timed until every client has a\n"
    "                  snapshot in the running phase\n";

// Only the port must be given. A pid of 0 skips the /proc readings, and actions above 0 replaces
// the timed window with a count of actions.
struct Options {
  int port = 0;
  int pid = 0;
  int clients = 500;
  double seconds = 20;
  double warmup = 2;
  int stalled = 0;
  bool start = false;
  int threads = 4;
  int actions = 0;
  std::string latency_file;
};

// Exits the whole process, even when a lane thread calls it, so a failed setup step never yields a
// partial report.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

// Uses the system clock, not the steady one, because the result is subtracted from serverTime,
// which is a wall-clock value in milliseconds.
double wall_ms_now() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Returns a blocking socket that the caller owns. An rcvbuf of 0 keeps the system's default size.
int connect_loopback(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // Set before connect, since TCP fixes its window scaling during the connection handshake.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed peer show up as
// an error return rather than a SIGPIPE.
void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) die("send");
    off += static_cast<size_t>(n);
  }
}

// Upgrade; returns bytes received after the response head.
std::string handshake(int fd, int port) {
  // The request goes out while the socket is still blocking, so the read loop below can simply
  // wait for the head.
  send_all(fd, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n");
  std::string buf;
  char tmp[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) die("handshake recv");
    buf.append(tmp, static_cast<size_t>(n));
  }
  if (buf.compare(0, 12, "HTTP/1.1 101") != 0) {
    std::fprintf(stderr, "upgrade refused: %s\n", buf.substr(0, buf.find("\r\n")).c_str());
    std::exit(2);
  }
  // The recv that completes the head may already carry the start of the first frame. Losing those
  // bytes would leave the frame parser off a frame boundary, so page clients keep them as their
  // initial buffer.
  return buf.substr(end + 4);
}

// Builds one final text frame as a client must send it, masked. The length has to fit the 7-bit
// form, so the payload may be 125 bytes at most: {"action":"start"} is 18 bytes, which gives a
// second byte of 0x80 | 18 = 0x92.
std::string masked_text(const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x81);
  f += static_cast<char>(0x80 | payload.size());  // short messages only
  const char key[4] = {1, 2, 3, 4};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// While the lanes run, each client's parsing state belongs to exactly one lane thread, so it needs
// no lock. The main thread reads times and closed only after the join.
struct Client {
  int fd = -1;
  std::string buf;
  // Start of the first unparsed frame in buf. Advancing it is cheaper than erasing the front of
  // the buffer after every frame.
  size_t off = 0;
  bool first_seen = false;
  int acked = -1;  // last action whose effect this client has seen
  bool closed = false;
  std::vector<int64_t> times;  // serverTime of every snapshot received in the window
};

struct CpuSample {
  double ticks = 0;
  std::chrono::steady_clock::time_point at;
};

// Pairs the CPU ticks with the moment they were read, so two samples give a rate over the real
// interval. If the process can't be read, ticks stays 0.
CpuSample cpu_of(int pid) {
  CpuSample s;
  s.at = std::chrono::steady_clock::now();
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may itself contain spaces or parentheses, so splitting
  // starts after the last one.
  size_t p = all.rfind(')');
  if (p == std::string::npos) return s;
  // Fields after the command: state is field 3; utime 14, stime 15.
  std::vector<std::string> fields;
  size_t i = p + 2;
  while (i < all.size()) {
    size_t j = all.find(' ', i);
    if (j == std::string::npos) j = all.size();
    fields.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  // With field 3 at index 0, utime (14) is at index 11 and stime (15) at index 12.
  if (fields.size() > 13) s.ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return s;
}

// Returns -1 when the status file or its VmRSS line can't be read.
long rss_kb_of(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Reorders v in place, so a caller that still needs the original order must pass a copy. The rank
// is rounded down: for 200 samples and q = 0.99, 0.99 * 199 = 197.01 selects index 197. An empty
// input gives 0.
double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

// All connections are opened and upgraded one after another before any lane thread starts. The
// lanes then receive while this thread takes the CPU samples or drives the actions, and the totals
// are computed once the lanes are joined.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value it returns, so the for loop continues with the next option.
    auto next = [&] {
      if (i + 1 >= argc) die("missing value");
      return std::string(argv[++i]);
    };
    if (a == "--port") o.port = std::stoi(next());
    else if (a == "--pid") o.pid = std::stoi(next());
    else if (a == "--clients") o.clients = std::stoi(next());
    else if (a == "--seconds") o.seconds = std::stod(next());
    else if (a == "--warmup") o.warmup = std::stod(next());
    else if (a == "--stalled") o.stalled = std::stoi(next());
    else if (a == "--start") o.start = true;
    else if (a == "--threads") o.threads = std::stoi(next());
    else if (a == "--actions") o.actions = std::stoi(next());
    else if (a == "--latency-file") o.latency_file = next();
    else if (a == "--help") {
      std::printf("%s", kUsage);
      return 0;
    }
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!o.port) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

  // No more lanes than clients, but at least one: 4 threads with 2 clients gives 2 lanes.
  const int nthreads = std::max(1, std::min(o.threads, o.clients));
  std::vector<Client> clients(static_cast<size_t>(o.clients));
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& c = clients[i];
    // The connect and upgrade need a blocking socket. It becomes nonblocking afterwards because
    // the lanes read until recv would block.
    c.fd = connect_loopback(o.port, 0);
    c.buf = handshake(c.fd, o.port);
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  }
  std::vector<int> stalled;
  for (int i = 0; i < o.stalled; ++i) {
    // The small receive buffer fills after little data, which pushes the backlog onto the
    // service's side of the connection.
    int fd = connect_loopback(o.port, 4096);
    handshake(fd, o.port);
    stalled.push_back(fd);  // never read again
  }
  if (o.start && !clients.empty()) send_all(clients[0].fd, masked_text(R"({"action":"start"})"));

  const auto t_begin = std::chrono::steady_clock::now();
  const auto t_measure = t_begin + std::chrono::duration<double>(o.warmup);
  // In action mode the lanes have no end time and run until stop_all is set after the last action.
  const auto t_end = o.actions > 0 ? std::chrono::steady_clock::time_point::max()
                                   : t_measure + std::chrono::duration<double>(o.seconds);
  // Action mode: the action under way, how many clients have seen its effect,
  // and when the last of them did.
  std::atomic<bool> stop_all{false};
  // -1 means no action yet. Even ids are starts and odd ids are resets, which is also how kExpect
  // is indexed.
  std::atomic<int> action_id{-1};
  std::atomic<int> action_seen{0};
  // Stays 0 until every client has seen the current action's effect, so the waiting loop uses 0 as
  // "not finished".
  std::atomic<int64_t> action_done_ns{0};
  // Compared with the very start of the payload, so phase must be the first key and the JSON must
  // have no spaces there.
  static const char* const kExpect[2] = {"{\"phase\":\"running\"", "{\"phase\":\"ready\""};
  auto steady_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // Each thread fills its own lane, so counting needs no locks. The lanes are merged after the
  // join.
  struct Lane {
    std::vector<double> latencies;
    uint64_t frames = 0, bytes = 0;
  };
  std::vector<Lane> lanes(static_cast<size_t>(nthreads));
  auto loop = [&](int lane_no) {
    Lane& lane = lanes[static_cast<size_t>(lane_no)];
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    // Deals the clients out in strides: with 4 lanes, lane 1 takes clients 1, 5, 9 and so on, so
    // no client is shared.
    for (size_t i = static_cast<size_t>(lane_no); i < clients.size(); i += static_cast<size_t>(nthreads)) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev) != 0) die("epoll_ctl");
    }
    // Reserves room for 40 snapshots per client per second, so the vector need not regrow while
    // latencies are being taken. With 500 clients, 4 lanes and 20 seconds that is 125 * 40 * 21 =
    // 105000 entries.
    lane.latencies.reserve(clients.size() / static_cast<size_t>(nthreads) * 40 * static_cast<size_t>(o.seconds + 1));
    std::vector<epoll_event> events(1024);
    std::vector<char> rbuf_v(1 << 18);
    char* rbuf = rbuf_v.data();
    const char key[] = "\"serverTime\":";
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const bool measuring = now >= t_measure;
      if (now >= t_end || stop_all.load(std::memory_order_relaxed)) break;
      // The 10 ms timeout bounds how long an idle lane takes to notice the end time or stop_all.
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
      for (int e = 0; e < n; ++e) {
        Client& c = clients[events[e].data.u64];
        for (;;) {
          ssize_t r = ::recv(c.fd, rbuf, rbuf_v.size(), 0);
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
            // The socket must leave the epoll set, or its end-of-stream would be reported on every
            // wait. Whole frames already buffered are still parsed below.
            c.closed = true;
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            break;
          }
          // Either drained or interrupted. The epoll registration is level-triggered, so any data
          // left is reported again by the next wait.
          if (r < 0) break;
          c.buf.append(rbuf, static_cast<size_t>(r));
        }
        // Taken once after the drain and before parsing, so all frames from this read share one
        // receipt time and parsing time isn't added to it.
        const double at = wall_ms_now();
        // Whole frames in the buffer.
        for (;;) {
          const size_t avail = c.buf.size() - c.off;
          if (avail < 2) break;
          const auto* b = reinterpret_cast<const unsigned char*>(c.buf.data() + c.off);
          uint64_t len = b[1] & 0x7F;
          size_t hl = 2;
          // Length 126 means the real length is in the next two bytes, high byte first: 0x04 0xB0
          // gives 1200, with a 4-byte header. Length 127 uses eight bytes in the same way.
          if (len == 126) {
            if (avail < 4) break;
            len = (uint64_t{b[2]} << 8) | b[3];
            hl = 4;
          } else if (len == 127) {
            if (avail < 10) break;
            len = 0;
            for (int k = 0; k < 8; ++k) len = (len << 8) | b[2 + k];
            hl = 10;
          }
          // An incomplete frame stays in the buffer until a later recv brings the rest.
          if (avail < hl + len) break;
          const int opcode = b[0] & 0x0F;
          const char* payload = c.buf.data() + c.off + hl;
          if (opcode == 1) {
            const int id = action_id.load(std::memory_order_acquire);
            // The acked check counts a client once per action, however many matching snapshots
            // follow.
            if (id >= 0 && c.acked != id) {
              const char* want = kExpect[id % 2];
              if (len >= std::strlen(want) && std::memcmp(payload, want, std::strlen(want)) == 0) {
                c.acked = id;
                // fetch_add returns the old count, so with 500 clients only the one that gets 499
                // stamps the completion time.
                if (action_seen.fetch_add(1) + 1 == static_cast<int>(clients.size())) action_done_ns.store(steady_ns());
              }
            }
            if (!c.first_seen) {
              c.first_seen = true;  // the spaced first snapshot is not a broadcast
            } else if (measuring) {
              // The payload isn't null-terminated and more frames may follow it, so the search is
              // bounded by the frame's length.
              const void* k = ::memmem(payload, len, key, sizeof key - 1);
              if (k) {
                const int64_t st = std::strtoll(static_cast<const char*>(k) + sizeof key - 1, nullptr, 10);
                c.times.push_back(st);
                lane.latencies.push_back(at - static_cast<double>(st));
                ++lane.frames;
                lane.bytes += hl + len;
              }
            }
          } else if (opcode == 9) {
            // Answer keep-alive pings as a browser would.
            const char pong[6] = {static_cast<char>(0x8A), static_cast<char>(0x80), 0, 0, 0, 0};
            ::send(c.fd, pong, sizeof pong, MSG_NOSIGNAL);
          }
          c.off += hl + len;
        }
        // A fully consumed buffer is just cleared. Otherwise the consumed front is erased only
        // once it exceeds 64 KiB, which keeps the copying of the remaining bytes rare.
        if (c.off > 0 && c.off == c.buf.size()) {
          c.buf.clear();
          c.off = 0;
        } else if (c.off > (1 << 16)) {
          c.buf.erase(0, c.off);
          c.off = 0;
        }
      }
    }
    ::close(ep);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; ++t) threads.emplace_back(loop, t);
  // The first CPU sample is taken when the warm-up ends, so the cost of connecting and warming up
  // stays out of the figure.
  std::this_thread::sleep_until(t_measure);
  CpuSample cpu0 = o.pid ? cpu_of(o.pid) : CpuSample{};
  std::vector<double> action_ms;
  if (o.actions > 0 && !clients.empty()) {
    // Each measured "start" is followed by a "reset" (also awaited, not
    // counted), so every start begins from "ready".
    for (int id = 0; id < 2 * o.actions; ++id) {
      // The counters are cleared before the new id is published. In the other order, a lane could
      // count a client for the new action and have that count wiped.
      action_seen.store(0);
      action_done_ns.store(0);
      action_id.store(id, std::memory_order_release);
      // Stamped before the send, so the measured time includes the send itself. The end is stamped
      // by a lane, so the 200 µs polling below adds nothing to it.
      const int64_t sent = steady_ns();
      send_all(clients[0].fd, masked_text(id % 2 == 0 ? R"({"action":"start"})" : R"({"action":"reset"})"));
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (action_done_ns.load() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      const int64_t done = action_done_ns.load();
      // An action that not every client saw within 5 seconds is recorded as 5000 ms rather than
      // left out.
      if (id % 2 == 0) action_ms.push_back(done ? static_cast<double>(done - sent) / 1e6 : 5000.0);
      // A pause between actions, off the tick grid.
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + (id * 7) % 30));
    }
    stop_all.store(true);
  }
  // After the join, the lanes and the clients' times can be read without synchronisation.
  for (auto& t : threads) t.join();
  std::vector<double> latencies;
  uint64_t frames = 0, bytes = 0;
  for (Lane& l : lanes) {
    latencies.insert(latencies.end(), l.latencies.begin(), l.latencies.end());
    frames += l.frames;
    bytes += l.bytes;
  }
  static char rbuf[1 << 16];
  CpuSample cpu1 = o.pid ? cpu_of(o.pid) : CpuSample{};
  const long rss = o.pid ? rss_kb_of(o.pid) : -1;

  // Published snapshots: every serverTime any client saw, trimmed to the
  // stretch that every client could have seen (the first and last 200 ms of
  // the window are left out, as a frame in flight at either edge counts for
  // some clients and not for others).
  std::set<int64_t> published;
  for (const Client& c : clients) published.insert(c.times.begin(), c.times.end());
  // serverTime is in milliseconds: first and last values of 1000000 and 1020000 keep 1000200 to
  // 1019800. When the span is under 400 ms, hi falls below lo and nothing is counted.
  int64_t lo = published.empty() ? 0 : *published.begin() + 200;
  int64_t hi = published.empty() ? 0 : *published.rbegin() - 200;
  size_t pub_count = 0;
  for (int64_t t : published)
    if (t >= lo && t <= hi) ++pub_count;
  double worst_share = 1.0, sum_share = 0;
  int closed = 0;
  for (const Client& c : clients) {
    // A set, so a snapshot received twice counts once. As published is the union over all clients,
    // a share can't exceed 1: 588 of 600 gives 0.98.
    std::unordered_set<int64_t> got;
    for (int64_t t : c.times)
      if (t >= lo && t <= hi) got.insert(t);
    const double share = pub_count ? static_cast<double>(got.size()) / static_cast<double>(pub_count) : 0;
    worst_share = std::min(worst_share, share);
    sum_share += share;
    closed += c.closed ? 1 : 0;
  }
  // Stalled clients: was each one closed by the service? Read what is left.
  int stalled_closed = 0;
  for (int fd : stalled) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Unread data comes before the end-of-stream, so it has to be drained first. Only a return of
    // 0 counts as closed; an open connection ends the loop with a would-block error.
    for (;;) {
      ssize_t r = ::recv(fd, rbuf, sizeof rbuf, 0);
      if (r == 0) {
        ++stalled_closed;
        break;
      }
      if (r < 0) break;
    }
  }

  // A copy, because percentile reorders its input and the latency file is written from the
  // untouched vector.
  std::vector<double> lat = latencies;
  const double p50 = percentile(lat, 0.50), p99 = percentile(lat, 0.99), pmax = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  const double secs = o.seconds;
  // Percent of one core, so several busy threads can exceed 100. For example, 500 ticks at 100
  // ticks per second over 20 seconds is 25%.
  const double cpu_pct =
      o.pid ? (cpu1.ticks - cpu0.ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                  std::chrono::duration<double>(cpu1.at - cpu0.at).count() * 100.0
            : 0;
  std::printf("clients=%d stalled=%d seconds=%.0f\n", o.clients, o.stalled, secs);
  // The publish rate is taken over the trimmed stretch that pub_count covers, not the whole
  // window, for example 19.6 s for a span of 20 s.
  const double pub_secs = hi > lo ? static_cast<double>(hi - lo) / 1000.0 : secs;
  std::printf("published=%zu (%.1f/s) frames_delivered=%" PRIu64 " (%.0f/s, %.1f MB/s)\n", pub_count,
              static_cast<double>(pub_count) / pub_secs, frames, static_cast<double>(frames) / secs,
              static_cast<double>(bytes) / secs / 1e6);
  std::printf("share_per_client min=%.4f mean=%.4f\n", worst_share, clients.empty() ? 0 : sum_share / static_cast<double>(clients.size()));
  std::printf("latency_ms p50=%.2f p99=%.2f max=%.2f\n", p50, p99, pmax);
  std::printf("service cpu=%.1f%% rss=%ld kB\n", cpu_pct, rss);
  std::printf("clients_closed=%d stalled_closed_by_service=%d/%d\n", closed, stalled_closed, o.stalled);
  if (!action_ms.empty()) {
    std::vector<double> a = action_ms;
    const double amax = *std::max_element(a.begin(), a.end());
    const double a50 = percentile(a, 0.50), a99 = percentile(a, 0.99);
    std::printf("action_to_all_ms p50=%.2f p99=%.2f max=%.2f n=%zu\n", a50, a99, amax, action_ms.size());
  }
  if (!o.latency_file.empty()) {
    if (FILE* f = std::fopen(o.latency_file.c_str(), "w")) {
      for (double v : latencies) std::fprintf(f, "%.3f\n", v);
      std::fclose(f);
    }
  }
  return 0;
}
