// Windows back end of the stream sockets: Winsock 2.
//
// Every socket is non-blocking, and each blocking call of the interface waits
// with select() in slices of kWakeSlice, checking between slices whether the
// connection was closed. Windows does not promise that shutdown() from another
// thread wakes a thread blocked in recv() or select(), and the handle may not
// be closed while a reader still uses it, so the slices are what make close()
// wake a blocked reader within kWakeSlice. The receive and send limits live in
// SO_RCVTIMEO and SO_SNDTIMEO, read back when a wait starts.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/address_text.h"
#include "platform/resolve.h"
#include "platform/socket.h"
#include "platform/win_net.h"
#include "platform/win_text.h"

namespace tavrin {

namespace {

constexpr int kWakeSlice = 200;  // ms

enum class Ready { Yes, TimedOut, Closed, Failed };

// Waits until `s` is readable (or writable), at most `limit_ms` (< 0: no
// limit), and returns Closed as soon as `closed` is set.
Ready wait_socket(SOCKET s, bool for_write, long long limit_ms, const std::atomic<bool>& closed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0LL, limit_ms));
  for (;;) {
    if (closed.load()) return Ready::Closed;
    long long slice = kWakeSlice;
    if (limit_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return Ready::TimedOut;
      slice = std::min<long long>(slice, left);
    }
    fd_set set, err;
    FD_ZERO(&set);
    FD_ZERO(&err);
    FD_SET(s, &set);
    FD_SET(s, &err);
    timeval tv{static_cast<long>(slice / 1000), static_cast<long>((slice % 1000) * 1000)};
    int r = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &err, &tv);
    if (r == SOCKET_ERROR) return closed.load() ? Ready::Closed : Ready::Failed;
    if (r > 0) return Ready::Yes;
  }
}

long long timeout_of(SOCKET s, int opt) {
  DWORD ms = 0;
  int len = sizeof ms;
  if (::getsockopt(s, SOL_SOCKET, opt, reinterpret_cast<char*>(&ms), &len) != 0 || ms == 0) return -1;
  return static_cast<long long>(ms);
}

bool set_nonblocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}


}  // namespace

void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    if (::WSAStartup(MAKEWORD(2, 2), &d) != 0) throw std::runtime_error("Winsock 2.2 unavailable");
  });
}

std::string wsa_error_text(int code) { return win_error_text(static_cast<unsigned long>(code)); }

TcpConnection::TcpConnection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::closesocket(as_socket(fd_));
}

ssize_t TcpConnection::recv_raw(void* buf, size_t n) {
  const SOCKET s = as_socket(fd_);
  const int len = static_cast<int>(std::min<size_t>(n, 1 << 30));
  for (;;) {
    if (closed_.load()) return -1;
    int r = ::recv(s, static_cast<char*>(buf), len, 0);
    if (r > 0) return r;
    if (r == 0) return closed_.load() ? -1 : 0;
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) {
      recv_error_ = err == WSAETIMEDOUT ? std::string("timed out") : wsa_error_text(err);
      return -1;
    }
    switch (wait_socket(s, false, timeout_of(s, SO_RCVTIMEO), closed_)) {
      case Ready::Yes: continue;
      case Ready::TimedOut: recv_error_ = "timed out"; return -1;
      case Ready::Closed: return -1;
      case Ready::Failed: recv_error_ = wsa_error_text(::WSAGetLastError()); return -1;
    }
  }
}

bool TcpConnection::send_all(const void* data, size_t n) {
  const SOCKET s = as_socket(fd_);
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    if (closed_.load()) return false;
    int r = ::send(s, p, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
    if (r >= 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) return false;
    if (wait_socket(s, true, timeout_of(s, SO_SNDTIMEO), closed_) != Ready::Yes) return false;
  }
  return true;
}

ssize_t TcpConnection::send_nonblocking(const void* data, size_t n, bool& would_block) {
  would_block = false;
  if (closed_.load()) return -1;
  int r = ::send(as_socket(fd_), static_cast<const char*>(data), static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r >= 0) return r;
  if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    would_block = true;
    return 0;
  }
  return -1;
}

void TcpConnection::close() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true)) ::shutdown(as_socket(fd_), SD_BOTH);
}

void TcpConnection::shutdown_write() { ::shutdown(as_socket(fd_), SD_SEND); }

bool sockets_writable_now(const std::vector<int>& fds, std::vector<char>& ready) {
  std::vector<WSAPOLLFD> p(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) p[i] = WSAPOLLFD{as_socket(fds[i]), POLLWRNORM, 0};
  ready.assign(fds.size(), 0);
  if (p.empty()) return true;
  if (::WSAPoll(p.data(), static_cast<ULONG>(p.size()), 0) == SOCKET_ERROR) return false;
  for (size_t i = 0; i < fds.size(); ++i) ready[i] = p[i].revents != 0;
  return true;
}

void TcpConnection::set_nodelay() {
  BOOL one = TRUE;
  ::setsockopt(as_socket(fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void TcpConnection::set_unsent_limit(int bytes) {
  // Windows has no low-water mark for unsent bytes; a fixed send buffer caps
  // them the same way (it also ends the buffer's automatic growth).
  ::setsockopt(as_socket(fd_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

static void set_timeout(int fd, int opt, std::chrono::milliseconds t) {
  DWORD ms = static_cast<DWORD>(std::max<int64_t>(0, t.count()));
  ::setsockopt(as_socket(fd), SOL_SOCKET, opt, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void TcpConnection::set_send_timeout(std::chrono::milliseconds t) { set_timeout(fd_, SO_SNDTIMEO, t); }
void TcpConnection::set_recv_timeout(std::chrono::milliseconds t) { set_timeout(fd_, SO_RCVTIMEO, t); }

bool TcpConnection::wait_readable_until(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
  if (closed_.load()) return false;
  if (left <= 0) {
    recv_error_ = "timed out";
    return false;
  }
  switch (wait_socket(as_socket(fd_), false, left, closed_)) {
    case Ready::Yes: return true;  // input, the peer's close or an error: the read tells which
    case Ready::TimedOut: recv_error_ = "timed out"; return false;
    default: return false;
  }
}

// getaddrinfo as the shared resolver type; Winsock is started before the
// first lookup.
static int winsock_getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
  return ::getaddrinfo(host, service, hints, res);
}

std::shared_ptr<TcpConnection> tcp_connect(const std::string& host, int port, std::chrono::milliseconds limit,
                                           ResolveFn resolve) {
  using namespace std::chrono;
  ensure_winsock();
  const auto deadline = steady_clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = resolve_until(host, std::to_string(port), hints, deadline, resolve ? resolve : winsock_getaddrinfo, &res))
    throw std::runtime_error(wsa_error_text(rc));
  std::string last_error = "connection failed";
  std::shared_ptr<TcpConnection> result;
  const std::atomic<bool> never_closed{false};
  for (addrinfo* ai = res; ai && !result; ai = ai->ai_next) {
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last_error = wsa_error_text(::WSAGetLastError());
      continue;
    }
    if (!set_nonblocking(s)) {
      last_error = wsa_error_text(::WSAGetLastError());
      ::closesocket(s);
      continue;
    }
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK) {
        last_error = wsa_error_text(err);
        ::closesocket(s);
        continue;
      }
      // select() reports a failed connect in the exception set. The lookup
      // and the connects share one time limit.
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      Ready r = left > 0 ? wait_socket(s, true, left, never_closed) : Ready::TimedOut;
      int so_err = 0;
      int len = sizeof so_err;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_err), &len);
      if (r == Ready::TimedOut) {
        ::closesocket(s);
        last_error = "timed out";
        continue;
      }
      if (r != Ready::Yes || so_err != 0) {
        last_error = wsa_error_text(so_err ? so_err : ::WSAGetLastError());
        ::closesocket(s);
        continue;
      }
    }
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min(sizeof ss, static_cast<size_t>(ai->ai_addrlen)));
    result = std::make_shared<TcpConnection>(as_fd(s), address_text(reinterpret_cast<const sockaddr*>(&ss)));
  }
  ::freeaddrinfo(res);
  if (!result) throw std::runtime_error(last_error);
  return result;
}

AcceptRetry accept_retry(int err) {
  switch (err) {
    case WSAEBADF:
    case WSAEINVAL:
    case WSAENOTSOCK:
    case WSAEOPNOTSUPP:
    case WSAEFAULT:
    case WSANOTINITIALISED:
      return AcceptRetry::Stop;
    case WSAEMFILE:
    case WSAENOBUFS:
      return AcceptRetry::AfterPause;
    default:
      // WSAEINTR, WSAECONNRESET (a peer gone before accept), WSAECONNABORTED,
      // WSAENETDOWN, WSAEHOSTUNREACH...: one connection's trouble.
      return AcceptRetry::Now;
  }
}

// Windows has no per-process descriptor limit to raise: a process may hold
// millions of handles, and sockets are handles. -1: no limit.
long raise_descriptor_limit() { return -1; }

// Socket handles are not handed out lowest first and no small limit stands
// behind them, so no handle is ever in the last reserve.
bool descriptor_in_reserve(int, int) { return false; }

Listener::Listener(int family, const std::string& address, int port, int backlog) {
  ensure_winsock();
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error(wsa_error_text(::WSAGetLastError()));
  auto fail = [s](std::string text) {
    ::closesocket(s);
    throw std::runtime_error(text);
  };
  // SO_REUSEADDR on Windows would let a second program bind the same port and
  // take some of its connections; exclusive use keeps the port ours, and a
  // restart can bind again while old connections linger in TIME_WAIT.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_storage ss{};
  int len;
  if (family == AF_INET6) {
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) fail("invalid address " + address);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) fail("invalid address " + address);
    len = sizeof(sockaddr_in);
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, backlog) != 0 || !set_nonblocking(s))
    fail(wsa_error_text(::WSAGetLastError()));
  sockaddr_storage bound{};
  int blen = sizeof bound;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  fd_ = as_fd(s);
}

Listener::~Listener() {
  close();
  ::closesocket(as_socket(fd_));
}

std::shared_ptr<TcpConnection> Listener::accept() {
  const SOCKET ls = as_socket(fd_);
  int failures_in_a_row = 0;
  for (;;) {
    if (closed_.load()) return nullptr;
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET s = ::accept(ls, reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) {
      const int err = ::WSAGetLastError();
      if (closed_.load()) return nullptr;
      if (err == WSAEWOULDBLOCK) {
        if (wait_socket(ls, false, -1, closed_) == Ready::Failed) return nullptr;
        continue;
      }
      if (!accept_again_after(err, failures_in_a_row)) return nullptr;
      continue;
    }
    // The accepted socket inherits the listener's non-blocking mode, which the
    // connection's waits rely on; set it again all the same.
    set_nonblocking(s);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return std::make_shared<TcpConnection>(as_fd(s), address_text(reinterpret_cast<const sockaddr*>(&ss)));
  }
}

void Listener::close() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true)) ::shutdown(as_socket(fd_), SD_BOTH);
}

}  // namespace tavrin
