// The TLS client connection on Windows: Schannel through SSPI, over the
// Winsock TcpConnection. Included by platform/tls.h; the interface is the same
// as the OpenSSL back end's.
//
// The server's certificate chain is built and checked by the system
// (CertGetCertificateChain, CertVerifyCertificateChainPolicy with the SSL
// policy) against the system trust store, with the host name given; Schannel's
// own automatic check is turned off so that the failure's text can be
// reported. TLS 1.2 is offered.
//
// Thread contract: one thread reads while other threads write (each writer
// under the caller's write lock), and any thread may close(). The security
// context is used under one mutex of its own, only for the moment of each
// EncryptMessage / DecryptMessage; the socket waits happen outside it. close()
// closes the TCP stream, whose waits notice it within a fraction of a second.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <security.h>
#include <schannel.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/socket.h"
#include "util/mutex.h"

namespace tavrin {

class TlsConnection final : public Connection {
 public:
  TlsConnection(std::shared_ptr<TcpConnection> tcp, std::string host);
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Runs the TLS client handshake, each wait limited to `limit`. Throws
  // std::runtime_error with the system's text (the verification failure's
  // text when the certificate was refused).
  void handshake(std::chrono::milliseconds limit);

  // Limit for each single wait of later reads and writes (0: no limit).
  void set_io_limit(std::chrono::milliseconds limit);

  using Connection::send_all;
  bool send_all(const void* data, size_t n) override;
  void close() override;
  bool closed() const override { return closed_.load(); }
  std::string error_text() const override { return recv_error_; }

 protected:
  ssize_t recv_raw(void* buf, size_t n) override;

 private:
  // Reads more ciphertext into in_; false on failure or end of stream (eof set).
  bool read_more(bool& eof);
  void verify_peer();

  std::shared_ptr<TcpConnection> tcp_;
  std::string host_;
  Mutex ctx_mu_;  // guards every use of cred_ and ctx_
  CredHandle cred_ GUARDED_BY(ctx_mu_){};
  CtxtHandle ctx_ GUARDED_BY(ctx_mu_){};
  bool have_cred_ = false;
  bool have_ctx_ = false;
  bool ready_ = false;  // handshake done
  SecPkgContext_StreamSizes sizes_{};
  std::string in_;     // ciphertext received, not yet decrypted (reader only)
  std::string plain_;  // decrypted, not yet returned (reader only)
  std::atomic<bool> closed_{false};
  std::atomic<long long> io_limit_ms_{0};
  std::string recv_error_ = "connexion interrompue";  // reader thread only
};

}  // namespace tavrin
