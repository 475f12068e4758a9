// Stream connections and listening sockets, the OS edge of the network.
//
// A Connection is a connected byte stream (plain TCP here, TLS in the relay)
// shared through shared_ptr by the threads that read and write it. Exactly one
// thread reads at a time; writers serialise themselves above this layer.
// close() may be called from any thread, any number of times: it shuts the
// stream down in both directions at once, so a reader blocked on it wakes and
// sees "closed"; the descriptor is released only when the last holder lets go.
#pragma once

#include <sys/types.h>
#ifdef _WIN32
#include <winsock2.h>  // AF_INET, AF_INET6 for Listener
#else
#include <sys/socket.h>  // AF_INET, AF_INET6 for Listener
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct addrinfo;

namespace tavrin {

class Connection {
 public:
  virtual ~Connection() = default;

  // Reads up to n bytes, taking pending input first. 0 means the peer closed the
  // stream, -1 a failure (reset, time-out, closed by another thread).
  ssize_t read(void* buf, size_t n);
  // Sends every byte, or fails. Thread-safe only under the caller's write lock.
  virtual bool send_all(const void* data, size_t n) = 0;
  bool send_all(std::string_view s) { return send_all(s.data(), s.size()); }
  virtual void close() = 0;
  virtual bool closed() const = 0;
  // Text of the last receive failure (reader thread only), for error reports.
  virtual std::string error_text() const { return "connexion interrompue"; }

  // Bytes already received that belong to the stream (filled by a client
  // handshake); read() consumes them before touching the socket. Reader only.
  std::string pending_input;

 protected:
  virtual ssize_t recv_raw(void* buf, size_t n) = 0;
};

class TcpConnection final : public Connection {
 public:
  // Takes ownership of a connected descriptor. peer is the address as text
  // ("127.0.0.1", "::1", "192.168.1.7").
  TcpConnection(int fd, std::string peer);
  ~TcpConnection() override;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  bool send_all(const void* data, size_t n) override;
  // One non-blocking send: bytes taken (>= 0), or -1 on failure; 0 with
  // would_block set when the socket buffer is full.
  ssize_t send_nonblocking(const void* data, size_t n, bool& would_block);
  void close() override;
  bool closed() const override { return closed_.load(); }
  std::string error_text() const override { return recv_error_; }
  // Ends the sending direction only (the peer reads end of stream).
  void shutdown_write();

  const std::string& peer() const { return peer_; }
  int fd() const { return fd_; }
  void set_nodelay();
  // Caps the bytes queued in the kernel but not yet sent. The kernel grows a
  // socket's send buffer to megabytes, so without a cap a peer that stopped
  // reading looks writable for minutes and no send limit ever starts.
  void set_unsent_limit(int bytes);
  // Time limits for each send and each receive (0 removes the limit).
  void set_send_timeout(std::chrono::milliseconds t);
  void set_recv_timeout(std::chrono::milliseconds t);
  // Waits until input (or the peer's close) is there, at most until
  // `deadline`. False when the deadline passed first or the connection failed.
  bool wait_readable_until(std::chrono::steady_clock::time_point deadline);

 protected:
  ssize_t recv_raw(void* buf, size_t n) override;

 private:
  int fd_;
  std::string peer_;
  std::string recv_error_ = "connexion interrompue";
  std::atomic<bool> closed_{false};
};

// Which of the sockets could take bytes now, without waiting: ready[i] for
// fds[i]. False when the system could not say.
bool sockets_writable_now(const std::vector<int>& fds, std::vector<char>& ready);

// Name resolution as getaddrinfo does it (host, service, hints, result):
// the system's resolver, or a stand-in in tests.
using ResolveFn = int (*)(const char*, const char*, const ::addrinfo*, ::addrinfo**);

// Connects to host:port. One time limit covers the name lookup and the
// connect together: a resolver that does not answer in time fails the
// connect with "timed out" (its lookup finishes on a thread of its own).
// Throws std::runtime_error with the system's text on failure.
std::shared_ptr<TcpConnection> tcp_connect(const std::string& host, int port, std::chrono::milliseconds limit,
                                           ResolveFn resolve = nullptr);

// What the accept loop does after accept() failed with `err`.
enum class AcceptRetry {
  Now,         // a pending error of one connection (EINTR, ECONNABORTED, EPROTO, ENETUNREACH...)
  AfterPause,  // out of descriptors or memory: give the system a moment
  Stop,        // the listening socket itself is gone
};
AcceptRetry accept_retry(int err);

// The accept loop's step after accept() failed with `err` (the system's code):
// false to stop; otherwise it pauses as accept_retry says (and a little after
// many failures in a row, so a recurring error does not spin a processor) and
// returns true to accept again.
bool accept_again_after(int err, int& failures_in_a_row);

// Raises this process's soft limit of open descriptors to its hard limit and
// returns the soft limit now in force.
long raise_descriptor_limit();

// True when an accepted descriptor lies within the last `reserve` descriptors
// the process may open: descriptors are handed out lowest first, so every one
// below it is in use and fewer than `reserve` remain.
bool descriptor_in_reserve(int fd, int reserve);

// True for a peer address on this machine's loopback as the listeners report
// it: "127.0.0.1", "::1", "::ffff:127.0.0.1".
bool is_loopback_peer(std::string_view peer);

// A listening TCP socket (address reuse, backlog 256).
class Listener {
 public:
  // family AF_INET or AF_INET6; address "0.0.0.0" or "::1"; port 0 picks a free
  // one. Throws std::runtime_error with the system's error text.
  Listener(int family, const std::string& address, int port, int backlog = 256);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Blocks for the next connection; nullptr once close() was called.
  std::shared_ptr<TcpConnection> accept();
  // Wakes a blocked accept(); idempotent, any thread.
  void close();

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace tavrin
