/*
 * Makes and runs TCP sockets on Linux: tcp_connect and Listener::accept each wrap a connected
 * descriptor in a shared TcpConnection, which owns it from then on. On both classes close() only
 * sets closed_ and shuts the socket down, which wakes a thread blocked on it; the descriptor
 * itself is released in the destructor, so its number cannot be reused under a running call. The
 * blocking calls therefore look at closed_ again after waking. Failures come back as return values
 * on a live connection, and as std::runtime_error while connecting or starting to listen.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/address_text.h"
#include "platform/resolve.h"
#include "util/files.h"

namespace tavrin {

TcpConnection::TcpConnection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns the bytes read, 0 at the peer's end of stream, or -1. recv_error_ is set for a timeout
// or a socket error, not when this side closed.
ssize_t TcpConnection::recv_raw(void* buf, size_t n) {
  if (closed_.load()) return -1;
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // The shutdown in close() makes a blocked recv return 0; without this check our own close
    // would look like the peer's.
    if (r == 0 && closed_.load()) return -1;
    if (r < 0) {
      // An expired receive timeout shows up as EAGAIN on a blocking socket.
      recv_error_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? std::string("timed out") : errno_text(errno);
      return -1;
    }
    return r;
  }
}

bool TcpConnection::send_all(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // send may take only part of the data, so a close is noticed between the pieces.
    if (closed_.load()) return false;
    // With MSG_NOSIGNAL a broken connection gives EPIPE instead of a SIGPIPE that could end the
    // process.
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      // An expired send timeout ends here too; part of the data may already have gone out.
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// May send fewer than `n` bytes, and the caller keeps the rest. A full send buffer gives 0 with
// would_block set; -1 means closed or failed. MSG_DONTWAIT covers this call alone, so the socket
// stays blocking for send_all.
ssize_t TcpConnection::send_nonblocking(const void* data, size_t n, bool& would_block) {
  would_block = false;
  if (closed_.load()) return -1;
  for (;;) {
    ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      would_block = true;
      return 0;
    }
    return -1;
  }
}

void TcpConnection::close() {
  bool expected = false;
  // Only the first caller shuts the socket down; later calls do nothing.
  if (closed_.compare_exchange_strong(expected, true)) ::shutdown(fd_, SHUT_RDWR);
}

void TcpConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool sockets_writable_now(const std::vector<int>& fds, std::vector<char>& ready) {
  std::vector<pollfd> p(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) p[i] = pollfd{fds[i], POLLOUT, 0};
  ready.assign(fds.size(), 0);
  if (::poll(p.data(), p.size(), 0) < 0) return false;
  // An error or hang-up counts as ready as well, so that the next send meets the failure.
  for (size_t i = 0; i < fds.size(); ++i) ready[i] = p[i].revents != 0;
  return true;
}

void TcpConnection::set_nodelay() {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Limits the unsent bytes queued in the kernel: above the limit the socket does not poll as
// writable.
void TcpConnection::set_unsent_limit(int bytes) {
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

static void set_timeout(int fd, int opt, std::chrono::milliseconds t) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A zero time means no timeout to the kernel.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

void TcpConnection::set_send_timeout(std::chrono::milliseconds t) { set_timeout(fd_, SO_SNDTIMEO, t); }
void TcpConnection::set_recv_timeout(std::chrono::milliseconds t) { set_timeout(fd_, SO_RCVTIMEO, t); }

bool TcpConnection::wait_readable_until(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    if (closed_.load()) return false;
    const auto now = steady_clock::now();
    if (now >= deadline) {
      recv_error_ = "timed out";
      return false;
    }
    // Rounded up, as 0.4 ms cut down to 0 would make poll return at once and the loop spin.
    const auto left = ceil<milliseconds>(deadline - now).count();
    pollfd p{fd_, POLLIN, 0};
    // Waits in slices, so a deadline far off still notices a close in time.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r > 0) return true;  // input, the peer's close or an error: the read tells which
    if (r < 0 && errno != EINTR) return false;
  }
}

std::shared_ptr<TcpConnection> tcp_connect(const std::string& host, int port, std::chrono::milliseconds limit,
                                           ResolveFn resolve) {
  using namespace std::chrono;
  // One deadline covers the lookup and all addresses: with a limit of 5000 ms and a lookup of 1200
  // ms, 3800 ms are left for connecting.
  const auto deadline = steady_clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = resolve_until(host, std::to_string(port), hints, deadline, resolve ? resolve : ::getaddrinfo, &res))
    throw std::runtime_error(std::string(gai_strerror(rc)));
  std::string last_error = "connection failed";
  std::shared_ptr<TcpConnection> result;
  for (addrinfo* ai = res; ai && !result; ai = ai->ai_next) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      last_error = "timed out";
      break;
    }
    // Non-blocking, so that connect returns EINPROGRESS and poll can bound the wait.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) { last_error = errno_text(errno); continue; }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr;
      do { pr = ::poll(&p, 1, static_cast<int>(left)); } while (pr < 0 && errno == EINTR);
      if (pr == 0) { ::close(fd); last_error = "timed out"; continue; }
      // Writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) { ::close(fd); last_error = errno_text(err); continue; }
    } else if (r != 0) {
      last_error = errno_text(errno);
      ::close(fd);
      continue;
    }
    // Back to blocking mode, which recv_raw and send_all count on to wait.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    result = std::make_shared<TcpConnection>(fd, address_text(reinterpret_cast<const sockaddr*>(&ss)));
  }
  ::freeaddrinfo(res);
  // The text is that of the last address tried.
  if (!result) throw std::runtime_error(last_error);
  return result;
}

AcceptRetry accept_retry(int err) {
  switch (err) {
    // The listening descriptor itself is unusable, so another accept would fail the same way.
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return AcceptRetry::Stop;
    // Descriptors or memory have run out; retrying at once would most likely fail again and keep
    // the processor busy.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptRetry::AfterPause;
    default:
      // EINTR, ECONNABORTED, EAGAIN, and the network errors Linux passes on
      // from the new connection (EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN,
      // ENONET, EHOSTUNREACH, ENETUNREACH, EPERM for a firewall rule...).
      return AcceptRetry::Now;
  }
}

// Lifts the soft limit to the hard one and returns the limit now in force: 1024 of 4096 gives
// 4096, or 1024 if the raise is refused. -1 means unknown or unlimited.
long raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(rl.rlim_cur);
}

// New descriptors take the lowest free number, so a high one shows that the table is nearly full.
// With a limit of 1024 and a reserve of 64, 960 is in the reserve and 959 is not.
bool descriptor_in_reserve(int fd, int reserve) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<long long>(fd) >= static_cast<long long>(rl.rlim_cur) - reserve;
}

// The destructor does not run when a constructor throws, so each failure after socket() closes fd_
// itself.
Listener::Listener(int family, const std::string& address, int port, int backlog) {
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(errno_text(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  // IPV6_V6ONLY leaves the port's IPv4 side free for a second Listener.
  if (family == AF_INET6) {
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) { ::close(fd_); throw std::runtime_error("invalid address " + address); }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) { ::close(fd_); throw std::runtime_error("invalid address " + address); }
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, backlog) != 0) {
    // Read before the close, which may change errno.
    std::string err = errno_text(errno);
    ::close(fd_);
    throw std::runtime_error(err);
  }
  // Port 0 lets the system choose, so the real port is read back.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// No thread may still be inside accept() when the descriptor is released.
Listener::~Listener() {
  close();
  ::close(fd_);
}

std::shared_ptr<TcpConnection> Listener::accept() {
  int failures_in_a_row = 0;
  for (;;) {
    if (closed_.load()) return nullptr;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // The shutdown in close() makes accept4 fail; that is the normal end, not a failure to
      // retry.
      if (closed_.load()) return nullptr;
      if (!accept_again_after(err, failures_in_a_row)) return nullptr;
      continue;
    }
    std::string peer = address_text(reinterpret_cast<const sockaddr*>(&ss));
    // An IPv4-mapped peer on an IPv6 socket keeps its mapped text ("::ffff:127.0.0.1").
    return std::make_shared<TcpConnection>(fd, std::move(peer));
  }
}

void Listener::close() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tavrin
