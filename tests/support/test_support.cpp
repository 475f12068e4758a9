/*
 * Sets up a Service on a temporary folder and a fake clock, and talks to it over blocking loopback
 * sockets. TestService fills in the options, lets the test change them, then builds the service
 * and starts it if asked. RawClient keeps bytes received but not yet returned in `buffered`, so
 * each read carries on where the previous one stopped. Deadlines run on the steady clock, not the
 * fake one, so they pass in real time whatever a test does to the match time.
 */
#include "support/test_support.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win_net.h"
#include "util/encoding.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "util/files.h"

namespace fs = std::filesystem;

namespace tavrin::test {

namespace {

// The few socket calls whose names or types differ between Winsock and POSIX.
#ifdef _WIN32
int new_socket(int family) {
  // Winsock has to be initialised before the first socket call. The handle is held as an int so
  // that the callers are the same on both systems.
  ensure_winsock();
  return as_fd(::socket(family, SOCK_STREAM, IPPROTO_TCP));
}
constexpr int kNoSignal = 0;
constexpr int kShutWrite = SD_SEND;
#else
int new_socket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
// Without this flag, sending to a peer that has closed would raise SIGPIPE and kill the test
// process instead of returning an error.
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
#endif

}  // namespace

#ifdef _WIN32
void close_socket(int fd) { ::closesocket(as_socket(fd)); }
int wait_readable(int fd, int ms) {
  WSAPOLLFD p{as_socket(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
#else
void close_socket(int fd) { ::close(fd); }
// A hang-up or socket error also gives a result above 0, so the recv that follows is what tells
// data from a closed connection.
int wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
#endif

ssize_t recv_bytes(int fd, char* buf, size_t n) { return ::recv(fd, buf, static_cast<int>(n), 0); }

// One send may take only part of the bytes, so the loop goes on from the offset reached. An empty
// string succeeds without a call.
bool send_bytes(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, static_cast<int>(bytes.size() - off), kNoSignal);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

TempDir::TempDir() {
#ifdef _WIN32
  for (int i = 0; i < 100 && path_.empty(); ++i) {
    fs::path p = fs::temp_directory_path() / ("tavrin-test-" + base64url_encode_nopad(secure_random_bytes(6)));
    std::error_code ec;
    // create_directory returns false when the name is already taken, so path_ is set only for a
    // folder made here, and otherwise another random name is tried.
    if (fs::create_directory(p, ec)) path_ = p.string();
  }
  if (path_.empty()) throw std::runtime_error("no temporary folder");
#else
  // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
  // path.
  std::string tmpl = (fs::temp_directory_path() / "tavrin-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error code, a failed removal is ignored; an exception leaving a destructor would end
  // the process.
  fs::remove_all(path_, ec);
}

std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that can't be opened gives an empty list rather than an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

#ifdef _WIN32
// ERROR_PATH_NOT_FOUND from CreateFileW; ERROR_ACCESS_DENIED from MoveFileExW.
std::string missing_folder_error() { return errno_text(3); }
std::string target_is_folder_error() { return errno_text(5); }
#else
std::string missing_folder_error() { return errno_text(ENOENT); }
std::string target_is_folder_error() { return errno_text(EISDIR); }
#endif

// The time is stated several ways that have to agree: 300,000 ms, 5 minutes 0 seconds and "05:00".
// A change to one needs the others changed too.
json export_snapshot(std::vector<std::string> formats) {
  json s = json::object();
  s["phase"] = "ready";
  s["currentRound"] = 1;
  s["totalRounds"] = 3;
  s["timeLeftMs"] = 300000;
  s["minutes"] = 5;
  s["seconds"] = 0;
  s["display"] = "05:00";
  s["countMode"] = "countdown";
  s["exportFormats"] = std::move(formats);
  return s;
}

std::string resources_dir() {
  // An empty variable counts as unset. The fallback is relative, so it depends on the working
  // directory.
  if (const char* r = std::getenv("TAVRIN_TEST_RESOURCES"); r && *r) return r;
  return "resources";
}

ServiceOptions test_options(const std::string& datadir, std::shared_ptr<Clock> clock) {
  ServiceOptions o;
  o.paths.packaged = false;
  o.paths.BASE = resources_dir();
  o.paths.RUNDIR = datadir;
  o.paths.DATADIR = datadir;
  // The system picks a free port, so services in tests running side by side don't collide.
  o.port = 0;
  o.clock = std::move(clock);
  return o;
}

TestService::TestService(std::function<void(ServiceOptions&)> tweak, bool run)
    : clock(std::make_shared<FakeClock>()) {
  ServiceOptions o = test_options(dir.path(), clock);
  // Runs after the defaults are set and before the service is built, so a test can override any of
  // them.
  if (tweak) tweak(o);
  svc = make_service(std::move(o));
  if (run) {
    svc->run_server();
    svc->serve_ipv4_in_background();
  }
}

// The stop comes before any member is destroyed. The members then go in reverse order, the service
// first and the folder last, so the folder is still there while the service shuts down.
TestService::~TestService() {
  if (svc) svc->stop();
}

int connect_loopback(int port, bool ipv6, int rcvbuf, const char* source) {
  int fd = new_socket(ipv6 ? AF_INET6 : AF_INET);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Set before connecting because TCP settles its window scaling during the handshake.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
  if (source && !ipv6) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    // Only the address is fixed; the port stays 0 for the system to choose. No object owns the
    // socket yet, so each failure closes it before throwing.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close_socket(fd);
      throw std::runtime_error("bind failed");
    }
  }
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close_socket(fd);
    throw std::runtime_error("connect failed");
  }
  // Small writes leave at once instead of waiting to be merged with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return fd;
}

RawClient::RawClient(int port, bool ipv6, const char* source) : fd_(connect_loopback(port, ipv6, 0, source)) {}

RawClient::~RawClient() {
  if (fd_ >= 0) close_socket(fd_);
}

bool RawClient::send(const std::string& bytes) { return send_bytes(fd_, bytes); }

// Does at most one recv. A passed deadline, an error and a closed peer all give false. Callers
// loop with the same fixed end time, so data trickling in doesn't extend the wait.
bool RawClient::fill(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // Less than a millisecond left rounds down to 0 and counts as expired. A negative value must not
  // reach poll, which would then wait without limit.
  if (left.count() <= 0) return false;
  if (wait_readable(fd_, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = recv_bytes(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  buffered.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawClient::read_some(std::chrono::milliseconds deadline) {
  // Bytes left over from an earlier read are returned at once, without touching the socket.
  if (buffered.empty()) fill(std::chrono::steady_clock::now() + deadline);
  return std::exchange(buffered, std::string());
}

std::string RawClient::read_n(size_t n, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (buffered.size() < n && fill(until)) {
  }
  // On a time-out or close the result is shorter than n. With "abcdef" buffered and n = 4, it
  // returns "abcd" and keeps "ef" for the next read.
  size_t k = std::min(n, buffered.size());
  std::string out = buffered.substr(0, k);
  buffered.erase(0, k);
  return out;
}

std::string RawClient::read_until(const std::string& marker, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  size_t pos;
  // The whole buffer is searched each time, so a marker split between two receives is still found.
  while ((pos = buffered.find(marker)) == std::string::npos && fill(until)) {
  }
  // Without the marker, everything received is returned and the buffer emptied; the caller can
  // tell by the marker's absence.
  if (pos == std::string::npos) {
    std::string out = buffered;
    buffered.clear();
    return out;
  }
  std::string out = buffered.substr(0, pos + marker.size());
  buffered.erase(0, pos + marker.size());
  return out;
}

std::string RawClient::read_response(std::chrono::milliseconds deadline) {
  std::string head = read_until("\r\n\r\n", deadline);
  size_t len = 0;
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t p = lower.find("\r\ncontent-length:");
  // Lower-casing keeps the length, so p is valid in head too. The searched text is 17 characters
  // with its line break and colon, and strtoul skips the space after it. Without the header the
  // length stays 0 and only the head is returned.
  if (p != std::string::npos) len = std::strtoul(head.c_str() + p + 17, nullptr, 10);
  // The deadline starts afresh for the body, so the whole call can take up to twice as long.
  return head + read_n(len, deadline);
}

bool RawClient::closed_within(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (wait_readable(fd_, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv_bytes(fd_, buf, sizeof buf);
    // A receive error, such as a reset, counts as closed too. Data that arrives before the close
    // is kept in `buffered` for later reads.
    if (n <= 0) return true;
    buffered.append(buf, static_cast<size_t>(n));
  }
}

// Closes only the sending side: the peer sees the end of the stream, while this client can still
// read the reply.
void RawClient::shutdown_write() { ::shutdown(fd_, kShutWrite); }

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check catches a condition that came true during the final sleep, and a zero deadline
  // still tests it once.
  return cond();
}

}  // namespace tavrin::test
