/*
 * Runs a TLS client on a non-blocking socket through OpenSSL. The constructor prepares the
 * context, a custom BIO and the peer name to check; handshake() then negotiates, and recv_raw()
 * and send_all() carry data. All three follow one pattern: try the SSL call under ssl_mu_, turn
 * its result into a Want, release the mutex and let wait_socket() poll before the next try. The
 * BIO callbacks mark retryable errors and leave errno in io_, and closed_ is checked in each round
 * so that close() can stop a waiting thread.
 */
#include "platform/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "util/files.h"

namespace tavrin {

namespace {

// The socket side of the TLS engine. OpenSSL's own socket BIO writes with
// write(), which raises SIGPIPE on a reset peer; this one sends with
// MSG_NOSIGNAL and keeps the last errno for the error text.
using SockIo = TlsSockIo;

int sock_write(BIO* b, const char* data, size_t n, size_t* written) {
  auto* io = static_cast<SockIo*>(BIO_get_data(b));
  // A retry flag left from an earlier call would make SSL_get_error() report a hard failure as a
  // wait.
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(io->fd, data, n, MSG_NOSIGNAL);
  if (r < 0) {
    io->err = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return 0;
  }
  *written = static_cast<size_t>(r);
  return 1;
}

int sock_read(BIO* b, char* data, size_t n, size_t* got) {
  auto* io = static_cast<SockIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r = ::recv(io->fd, data, n, 0);
  if (r < 0) {
    io->err = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return 0;
  }
  // The peer ended the stream. Zero in err lets recv_raw() tell this from a failed recv, which
  // leaves its errno there.
  if (r == 0) {
    io->err = 0;
    return 0;
  }
  *got = static_cast<size_t>(r);
  return 1;
}

// OpenSSL flushes the BIO after writing handshake messages and takes 0 as failure; nothing is
// buffered here, so flush just succeeds.
long sock_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int sock_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

struct BioMethodDeleter {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

const BIO_METHOD* sock_method() {
  static const std::unique_ptr<BIO_METHOD, BioMethodDeleter> method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrin-socket");
    if (m) {
      BIO_meth_set_write_ex(m, sock_write);
      BIO_meth_set_read_ex(m, sock_read);
      BIO_meth_set_ctrl(m, sock_ctrl);
      BIO_meth_set_create(m, sock_create);
    }
    return std::unique_ptr<BIO_METHOD, BioMethodDeleter>(m);
  }();
  return method.get();
}

// The error queue belongs to the calling thread, so this must run on the thread whose call failed,
// before another OpenSSL call there.
std::string openssl_queue_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    if (!out.empty()) continue;  // keep the first (the root cause), drain the rest
    const char* reason = ERR_reason_error_string(e);
    char buf[256];
    if (!reason) {
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
    out = reason;
  }
  return out;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Longest single poll() while waiting; a waiting side re-tries its SSL call at
// least this often, so a record consumed by the other side never strands it.
constexpr int kPollSliceMs = 200;

}  // namespace

SslCtxPtr make_tls_client_context() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw std::runtime_error(openssl_queue_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) throw std::runtime_error(openssl_queue_text());
  // A relay that drops the TCP stream without close_notify reads as an ended
  // stream; every frame carries its own length, so truncation stays visible.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A write that stopped to wait must be repeated with the same bytes; this mode lets them sit at
  // another address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

TlsConnection::TlsConnection(std::shared_ptr<TcpConnection> tcp, std::string host)
    : tcp_(std::move(tcp)), host_(std::move(host)), ctx_(make_tls_client_context()) {
  int fd = tcp_->fd();
  // With a blocking socket an SSL call could wait inside ssl_mu_ and hold up the other side.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) throw std::runtime_error(openssl_queue_text());
  io_.fd = fd;
  BIO* bio = BIO_new(sock_method());
  if (!bio) throw std::runtime_error(openssl_queue_text());
  // The BIO keeps a pointer to the member io_, so the object must stay at its address.
  BIO_set_data(bio, &io_);
  SSL_set_bio(ssl_.get(), bio, bio);  // ssl_ owns the BIO from here on
  SSL_set_connect_state(ssl_.get());
  if (is_ip_literal(host_)) {
    // No SNI for an address; the certificate must name the address itself.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host_.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_.get(), host_.c_str());
    // Refuses patterns such as w*.example.org; a whole-label *.example.org still matches.
    SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl_.get(), host_.c_str()) != 1) throw std::runtime_error(openssl_queue_text());
  }
}

// Members go in reverse order of declaration, so ssl_ and its BIO are freed before io_ and tcp_,
// which they use.
TlsConnection::~TlsConnection() = default;

bool TlsConnection::wait_socket(Want w, int slice_ms) const {
  if (closed_.load()) return false;
  pollfd p{tcp_->fd(), static_cast<short>(w == Want::Write ? POLLOUT : POLLIN), 0};
  // A timeout, EINTR or a socket error such as POLLERR also returns true: the caller repeats its
  // SSL call, which finds the real state, and checks its own deadline.
  int r = ::poll(&p, 1, slice_ms);
  if (closed_.load()) return false;
  if (r < 0 && errno != EINTR) return false;
  if (r > 0 && (p.revents & POLLNVAL)) return false;
  return true;
}

std::string TlsConnection::ssl_error_text(int ssl_err, int ret) const {
  std::string text = openssl_queue_text();
  long vr = SSL_get_verify_result(ssl_.get());
  // A refused certificate gets its cause in brackets, as in "certificate verify failed
  // (certificate has expired)".
  if (vr != X509_V_OK) {
    std::string v = X509_verify_cert_error_string(vr);
    text = text.empty() ? v : text + " (" + v + ")";
  }
  if (text.empty() && ssl_err == SSL_ERROR_SYSCALL) {
    text = io_.err ? errno_text(io_.err) : std::string("connexion interrompue");
  }
  if (text.empty()) text = "TLS error " + std::to_string(ssl_err) + "/" + std::to_string(ret);
  return text;
}

void TlsConnection::handshake(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  // Set once, so the limit covers all rounds together. With 250 ms, the first poll lasts at most
  // 200 ms and the next gets what remains, about 50 ms.
  const auto deadline = clock::now() + limit;
  for (;;) {
    if (closed_.load()) throw std::runtime_error("connexion fermée");
    Want want;
    std::string failure;
    {
      MutexLock g(ssl_mu_);
      // SSL_get_error() also looks at this thread's error queue; an old entry would turn a plain
      // wait into a failure.
      ERR_clear_error();
      int r = SSL_connect(ssl_.get());
      if (r == 1) return;
      int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_READ) want = Want::Read;
      else if (e == SSL_ERROR_WANT_WRITE) want = Want::Write;
      else {
        want = Want::Fail;
        failure = ssl_error_text(e, r);
      }
    }
    // A close() during the call can surface as a TLS error, so the closure is reported in its
    // place.
    if (closed_.load()) throw std::runtime_error("connexion fermée");
    if (want == Want::Fail) throw std::runtime_error(failure);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) throw std::runtime_error("timed out");
    if (!wait_socket(want, static_cast<int>(std::min<long long>(left, kPollSliceMs))))
      throw std::runtime_error("connexion fermée");
  }
}

ssize_t TlsConnection::recv_raw(void* buf, size_t n) {
  using clock = std::chrono::steady_clock;
  if (closed_.load()) {
    recv_error_ = "connexion fermée";
    return -1;
  }
  const long long limit = io_limit_ms_.load();
  const auto deadline = clock::now() + std::chrono::milliseconds(limit);
  n = std::min<size_t>(n, INT_MAX);
  for (;;) {
    Want want;
    size_t got = 0;
    bool eof = false;
    std::string failure;
    {
      MutexLock g(ssl_mu_);
      ERR_clear_error();
      int r = SSL_read_ex(ssl_.get(), buf, n, &got);
      if (r == 1) return static_cast<ssize_t>(got);
      int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_READ) want = Want::Read;
      else if (e == SSL_ERROR_WANT_WRITE) want = Want::Write;
      else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && io_.err == 0)) {
        want = Want::None;
        eof = true;
        ERR_clear_error();
      } else {
        want = Want::Fail;
        failure = ssl_error_text(e, r);
      }
    }
    // Checked before eof: our own close() also ends the stream, and must give -1, not the 0 of a
    // peer that finished.
    if (closed_.load()) {
      recv_error_ = "connexion fermée";
      return -1;
    }
    if (eof) return 0;
    if (want == Want::Fail) {
      recv_error_ = failure;
      return -1;
    }
    int slice = kPollSliceMs;
    if (limit > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        recv_error_ = "timed out";
        return -1;
      }
      slice = static_cast<int>(std::min<long long>(left, slice));
    }
    if (!wait_socket(want, slice)) {
      recv_error_ = "connexion fermée";
      return -1;
    }
  }
}

bool TlsConnection::send_all(const void* data, size_t n) {
  using clock = std::chrono::steady_clock;
  const char* p = static_cast<const char*>(data);
  const long long limit = io_limit_ms_.load();
  auto deadline = clock::now() + std::chrono::milliseconds(limit);
  while (n > 0) {
    if (closed_.load()) return false;
    Want want;
    size_t put = 0;
    {
      MutexLock g(ssl_mu_);
      ERR_clear_error();
      // Partial writes are not enabled in the context, so success means the whole chunk was taken;
      // after a wait the same p and length are passed again, as OpenSSL requires.
      int r = SSL_write_ex(ssl_.get(), p, std::min<size_t>(n, INT_MAX), &put);
      if (r == 1) {
        want = Want::None;
      } else {
        int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_WANT_WRITE) want = Want::Write;
        else if (e == SSL_ERROR_WANT_READ) want = Want::Read;
        else want = Want::Fail;
        ERR_clear_error();
      }
    }
    // recv_error_ belongs to the reader thread, so a writer only returns false; part of the data
    // may have gone out by then.
    if (want == Want::Fail) return false;
    if (want == Want::None) {
      p += put;
      n -= put;
      deadline = clock::now() + std::chrono::milliseconds(limit);
      continue;
    }
    int slice = kPollSliceMs;
    if (limit > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return false;
      slice = static_cast<int>(std::min<long long>(left, slice));
    }
    if (!wait_socket(want, slice)) return false;
  }
  return true;
}

void TlsConnection::close() {
  bool expected = false;
  // Only the first caller closes the TCP side. closed_ is set first, so a thread woken by the
  // shutdown sees it, and ssl_mu_ is not taken, so no reader or writer can delay the close.
  if (closed_.compare_exchange_strong(expected, true)) tcp_->close();
}

}  // namespace tavrin
