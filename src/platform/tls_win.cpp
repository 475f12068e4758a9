/*
 * Implements the TLS client on Schannel, which only transforms buffers: this code moves the bytes
 * itself through tcp_. handshake() exchanges tokens until the context is complete, has
 * verify_peer() judge the certificate, reads the record sizes and only then sets ready_, without
 * which send_all() and recv_raw() refuse to work. Ciphertext gathers in in_ through read_more();
 * recv_raw() decrypts it into plain_ and serves callers from there. ctx_mu_ guards the calls on
 * the shared context, while socket waits happen outside it.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/tls.h"
#include "platform/win_text.h"

namespace tavrin {

namespace {

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_MANUAL_CRED_VALIDATION;
constexpr size_t kMaxRecord = 16 * 1024 + 2048;  // one TLS record with its overhead
// Stops a server message that never completes from growing in_ without bound.
constexpr size_t kMaxHandshakeInput = 256 * 1024;

std::string sec_text(SECURITY_STATUS s) { return win_error_text(static_cast<unsigned long>(s)); }

// An output token that SSPI allocated; freed with the object.
struct OutToken {
  SecBuffer buf{0, SECBUFFER_TOKEN, nullptr};
  ~OutToken() {
    if (buf.pvBuffer) FreeContextBuffer(buf.pvBuffer);
  }
};

struct CertDeleter {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
struct ChainDeleter {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { CertFreeCertificateChain(c); }
};

// The first fault of a chain, in words.
std::string chain_fault_text(DWORD faults) {
  // The order decides which fault is named when several are set: an expired certificate under an
  // untrusted root is reported as untrusted.
  if (faults & CERT_TRUST_IS_UNTRUSTED_ROOT) return "unable to get local issuer certificate (untrusted root)";
  if (faults & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to get local issuer certificate (partial chain)";
  if (faults & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
  if (faults & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (faults & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (faults & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
  return "chain status 0x" + [faults] {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(faults));
    return std::string(buf);
  }();
}

std::chrono::milliseconds clamp_limit(long long ms) { return std::chrono::milliseconds(std::max(0LL, ms)); }

}  // namespace

TlsConnection::TlsConnection(std::shared_ptr<TcpConnection> tcp, std::string host)
    : tcp_(std::move(tcp)), host_(std::move(host)) {}

TlsConnection::~TlsConnection() {
  MutexLock g(ctx_mu_);
  // The flags are set only after the handle was obtained, so a connection that never got that far
  // releases nothing.
  if (have_ctx_) DeleteSecurityContext(&ctx_);
  if (have_cred_) FreeCredentialsHandle(&cred_);
}

void TlsConnection::set_io_limit(std::chrono::milliseconds limit) {
  io_limit_ms_.store(limit.count());
  // Before the handshake ends the value is only stored, so it does not replace the handshake's own
  // limit; handshake() applies it at the end.
  if (ready_) {
    tcp_->set_recv_timeout(limit);
    tcp_->set_send_timeout(limit);
  }
}

bool TlsConnection::read_more(bool& eof) {
  eof = false;
  char buf[16 * 1024];
  ssize_t r = tcp_->read(buf, sizeof buf);
  if (r > 0) {
    in_.append(buf, static_cast<size_t>(r));
    return true;
  }
  if (r == 0) {
    // recv_error_ stays as it was here: the caller decides whether an ended stream is an error.
    eof = true;
    return false;
  }
  recv_error_ = closed_.load() ? std::string("connexion fermée") : tcp_->error_text();
  return false;
}

void TlsConnection::handshake(std::chrono::milliseconds limit) {
  if (closed_.load()) throw std::runtime_error("connexion fermée");
  tcp_->set_recv_timeout(limit);
  tcp_->set_send_timeout(limit);
  std::wstring target = widen(host_);

  SCHANNEL_CRED sc{};
  sc.dwVersion = SCHANNEL_CRED_VERSION;
  // Schannel reports TLS 1.3 messages after the handshake as SEC_I_RENEGOTIATE, which recv_raw()
  // treats as an error, so enabling that version needs a change there too.
  sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  // Verification is ours (verify_peer): Schannel's automatic check would
  // refuse without saying why.
  sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  {
    MutexLock g(ctx_mu_);
    TimeStamp expiry;
    SECURITY_STATUS s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                  nullptr, &sc, nullptr, nullptr, &cred_, &expiry);
    if (s != SEC_E_OK) throw std::runtime_error("TLS: " + sec_text(s));
    have_cred_ = true;
  }

  // The first call has no context and no input: it creates ctx_ and yields the opening token.
  // Later calls pass ctx_ and the server's bytes.
  bool first = true;
  for (;;) {
    if (closed_.load()) throw std::runtime_error("connexion fermée");
    // Schannel turns the empty second buffer into SECBUFFER_EXTRA when input is left over. If 300
    // of 1500 bytes are extra, the first 1200 were used and in_ keeps the last 300.
    SecBuffer in_bufs[2] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_TOKEN, in_.data()},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_bufs};
    OutToken out;
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out.buf};
    ULONG attrs = 0;
    TimeStamp expiry;
    SECURITY_STATUS s;
    {
      MutexLock g(ctx_mu_);
      s = InitializeSecurityContextW(&cred_, first ? nullptr : &ctx_, target.data(), kContextFlags, 0, 0,
                                     first ? nullptr : &in_desc, 0, first ? &ctx_ : nullptr, &out_desc, &attrs,
                                     &expiry);
      if (first && !FAILED(s)) have_ctx_ = true;
    }
    first = false;
    // Nothing was consumed, so in_ is kept whole and the call is repeated once more bytes have
    // been added.
    if (s == SEC_E_INCOMPLETE_MESSAGE) {
      bool eof = false;
      if (in_.size() > kMaxHandshakeInput) throw std::runtime_error("TLS: réponse du serveur trop longue");
      if (!read_more(eof)) throw std::runtime_error(eof ? "connexion fermée pendant la négociation TLS" : recv_error_);
      continue;
    }
    // Whatever the outcome, a token for the server goes out (also an alert).
    if (out.buf.cbBuffer > 0 && out.buf.pvBuffer) {
      if (!tcp_->send_all(out.buf.pvBuffer, out.buf.cbBuffer)) throw std::runtime_error("TLS: envoi impossible");
    }
    if (s != SEC_E_OK && s != SEC_I_CONTINUE_NEEDED && s != SEC_I_INCOMPLETE_CREDENTIALS)
      throw std::runtime_error("TLS: " + sec_text(s));
    // Bytes past the message just used belong to the next one.
    if (in_bufs[1].BufferType == SECBUFFER_EXTRA && in_bufs[1].cbBuffer > 0)
      in_ = in_.substr(in_.size() - in_bufs[1].cbBuffer);
    else if (s != SEC_I_INCOMPLETE_CREDENTIALS)
      in_.clear();
    // in_ may already hold application records that came with the last handshake message;
    // recv_raw() starts with them.
    if (s == SEC_E_OK) break;
    if (s == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // no client certificate: go on without one
    if (in_.empty()) {
      bool eof = false;
      if (!read_more(eof)) throw std::runtime_error(eof ? "connexion fermée pendant la négociation TLS" : recv_error_);
    }
  }
  // This runs before ready_ is set, so no application data passes to or from an unverified peer.
  verify_peer();
  {
    MutexLock g(ctx_mu_);
    SECURITY_STATUS s = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (s != SEC_E_OK) throw std::runtime_error("TLS: " + sec_text(s));
  }
  ready_ = true;
  tcp_->set_recv_timeout(clamp_limit(io_limit_ms_.load()));
  tcp_->set_send_timeout(clamp_limit(io_limit_ms_.load()));
}

void TlsConnection::verify_peer() {
  const CERT_CONTEXT* raw = nullptr;
  {
    MutexLock g(ctx_mu_);
    SECURITY_STATUS s = QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
    if (s != SEC_E_OK || !raw) throw std::runtime_error("certificate verify failed: " + sec_text(s));
  }
  std::unique_ptr<const CERT_CONTEXT, CertDeleter> cert(raw);
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* chain_raw = nullptr;
  // The certificate's own store holds what the server sent along, so intermediates can be found
  // there.
  if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, cert->hCertStore, &para, 0, nullptr, &chain_raw) ||
      !chain_raw)
    throw std::runtime_error("certificate verify failed: " + win_error_text(GetLastError()));
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter> chain(chain_raw);
  // The chain's own verdict first: any fault but an unknown revocation state
  // (no revocation check is asked for) refuses the peer. The SSL policy below
  // then checks the name; both must pass.
  const DWORD faults = chain->TrustStatus.dwErrorStatus &
                       ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  // An unknown revocation state alone leaves 0 here and passes; with an untrusted root added, that
  // bit remains and refuses.
  if (faults != 0) throw std::runtime_error("certificate verify failed: " + chain_fault_text(faults));

  std::wstring name = widen(host_);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // The return value only says that the check could run; the verdict is in status.dwError.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
    throw std::runtime_error("certificate verify failed: " + win_error_text(GetLastError()));
  if (status.dwError != 0) throw std::runtime_error("certificate verify failed: " + win_error_text(status.dwError));
}

bool TlsConnection::send_all(const void* data, size_t n) {
  if (!ready_ || closed_.load()) return false;
  const char* p = static_cast<const char*>(data);
  std::vector<char> rec;
  while (n > 0) {
    // With a maximum of 16384, for example, 40000 bytes go out as records of 16384, 16384 and
    // 7232.
    const size_t chunk = std::min<size_t>(n, sizes_.cbMaximumMessage);
    rec.resize(sizes_.cbHeader + chunk + sizes_.cbTrailer);
    std::memcpy(rec.data() + sizes_.cbHeader, p, chunk);
    SecBuffer bufs[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, rec.data()},
                         {static_cast<unsigned long>(chunk), SECBUFFER_DATA, rec.data() + sizes_.cbHeader},
                         {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, rec.data() + sizes_.cbHeader + chunk},
                         {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    SECURITY_STATUS s;
    {
      // Held for sealing only: a send that blocks must not keep recv_raw() from decrypting.
      MutexLock g(ctx_mu_);
      if (closed_.load()) return false;
      // Sets each cbBuffer to the size really used. The trailer can be shorter than cbTrailer, so
      // the total is summed from the buffers, not taken from rec.
      s = EncryptMessage(&ctx_, 0, &desc, 0);
    }
    if (s != SEC_E_OK) return false;
    // The records go out in the order they were sealed: writers hold the
    // caller's write lock across the whole call.
    const size_t total = bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer;
    if (!tcp_->send_all(rec.data(), total)) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

ssize_t TlsConnection::recv_raw(void* out, size_t n) {
  if (!ready_) {
    recv_error_ = "TLS: négociation absente";
    return -1;
  }
  for (;;) {
    // Decrypted bytes go first, even after close(). With 5000 waiting and n = 2000, 2000 are
    // returned and 3000 stay for the next call.
    if (!plain_.empty()) {
      size_t k = std::min(n, plain_.size());
      std::memcpy(out, plain_.data(), k);
      plain_.erase(0, k);
      return static_cast<ssize_t>(k);
    }
    if (closed_.load()) {
      recv_error_ = "connexion fermée";
      return -1;
    }
    // Buffered ciphertext is tried before the socket: it may hold a whole record, and a read could
    // then wait for bytes that never come.
    if (!in_.empty()) {
      SecBuffer bufs[4] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_DATA, in_.data()},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      SECURITY_STATUS s;
      {
        MutexLock g(ctx_mu_);
        s = DecryptMessage(&ctx_, &desc, 0, nullptr);
      }
      if (s == SEC_E_OK) {
        std::string extra;
        // The buffers point into in_, so both the plaintext and the extra bytes are copied out
        // before in_ is replaced.
        for (auto& b : bufs) {
          if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) plain_.append(static_cast<char*>(b.pvBuffer), b.cbBuffer);
          if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) extra = in_.substr(in_.size() - b.cbBuffer);
        }
        in_ = std::move(extra);
        // A record without data leaves plain_ empty; looping avoids returning 0, which means end
        // of stream.
        continue;
      }
      if (s == SEC_I_CONTEXT_EXPIRED) return 0;  // the server's close_notify
      if (s != SEC_E_INCOMPLETE_MESSAGE) {
        recv_error_ = s == SEC_I_RENEGOTIATE ? std::string("TLS: renégociation refusée") : "TLS: " + sec_text(s);
        return -1;
      }
      // The record is still incomplete here; beyond 16384 + 2048 = 18432 bytes, reading on is
      // refused.
      if (in_.size() > kMaxRecord) {
        recv_error_ = "TLS: enregistrement trop long";
        return -1;
      }
    }
    bool eof = false;
    if (!read_more(eof)) {
      // A relay that drops the TCP stream without close_notify reads as an
      // ended stream; every frame carries its own length, so truncation
      // stays visible.
      if (eof) return closed_.load() ? -1 : 0;
      return -1;
    }
  }
}

void TlsConnection::close() {
  bool expected = false;
  // The exchange lets one caller through, so tcp_ is closed once, and ctx_mu_ is not taken, so an
  // ongoing Schannel call cannot delay it.
  if (closed_.compare_exchange_strong(expected, true)) tcp_->close();
}

}  // namespace tavrin
