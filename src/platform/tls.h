// A TLS client connection over TCP, the transport of the relay link.
//
// It implements the Connection interface, so the WebSocket codec reads and
// writes it like a plain socket. The peer's certificate is verified against the
// system trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and must match
// the host name (or IP address) given; TLS 1.2 is the lowest version offered.
//
// Thread contract: one thread reads while other threads write (each writer
// under the caller's write lock), and any thread may close(). OpenSSL objects
// must never be used from two threads at once, so every SSL_* call on the
// connection runs under one mutex of its own with the socket non-blocking; a
// side that has to wait for the socket waits with poll() outside that mutex.
// close() shuts the socket down, so a blocked poll() wakes at once and the
// waiting side reports failure; the descriptor is released with the object.
#pragma once

#include "platform/host_port.h"

#ifdef _WIN32
#include "platform/tls_win.h"  // the Schannel back end, same interface
#else

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/socket.h"
#include "util/mutex.h"

namespace tavrin {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// A client context: peer verification on, the default trust store loaded,
// TLS 1.2 minimum. Throws std::runtime_error with OpenSSL's text.
SslCtxPtr make_tls_client_context();

// The socket end of one TLS connection, as its BIO sees it.
struct TlsSockIo {
  int fd = -1;
  int err = 0;  // errno of the last failed send/recv
};

class TlsConnection final : public Connection {
 public:
  // Takes the connected TCP stream over; `host` is the name sent as SNI and
  // checked against the certificate. The handshake has not run yet.
  TlsConnection(std::shared_ptr<TcpConnection> tcp, std::string host);
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Runs the TLS client handshake, each wait limited to `limit`. Throws
  // std::runtime_error with the TLS layer's or the system's text (the
  // verification failure's text when the certificate was refused).
  void handshake(std::chrono::milliseconds limit);

  // Limit for each single wait of later reads and writes (0: no limit).
  void set_io_limit(std::chrono::milliseconds limit) { io_limit_ms_.store(limit.count()); }

  using Connection::send_all;
  bool send_all(const void* data, size_t n) override;
  void close() override;
  bool closed() const override { return closed_.load(); }
  std::string error_text() const override { return recv_error_; }

 protected:
  ssize_t recv_raw(void* buf, size_t n) override;

 private:
  enum class Want { None, Read, Write, Fail };
  // Waits (outside the SSL mutex) for the socket to be readable or writable,
  // at most `slice_ms` (-1: no limit). False once closed or on poll failure.
  bool wait_socket(Want w, int slice_ms) const;
  // OpenSSL's error queue and verification result as one text.
  std::string ssl_error_text(int ssl_err, int ret) const REQUIRES(ssl_mu_);

  std::shared_ptr<TcpConnection> tcp_;
  std::string host_;
  TlsSockIo io_;
  SslCtxPtr ctx_;
  mutable Mutex ssl_mu_;
  SslPtr ssl_ GUARDED_BY(ssl_mu_);
  std::atomic<bool> closed_{false};
  std::atomic<long long> io_limit_ms_{0};
  std::string recv_error_ = "connexion interrompue";  // reader thread only
};

}  // namespace tavrin

#endif  // !_WIN32
