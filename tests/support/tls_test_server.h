// A fake relay server for the relay link's tests: TLS on 127.0.0.1 with a
// certificate made at test time, the WebSocket upgrade on "/relay/upstream/",
// and the room's public URL "/live/..." for the health probe.
//
// TestPki makes, once per process, a test CA and three server certificates
// (valid for localhost/127.0.0.1, valid but for another name, and for
// localhost from an untrusted CA). It writes the CA to a temporary file and
// points SSL_CERT_FILE at it, so it must be created before the first TLS
// context (call TestPki::instance() at the start of each test).
//
// The server side is written independently of the code under test: its own
// frame parser, its own OpenSSL usage (each connection's SSL object used by
// its own thread only). Test threads talk to an accepted link through queues.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::test {

enum class ServerCert { Good, WrongName, Untrusted };

class TestPki {
 public:
  static TestPki& instance();
  const std::string& ca_file() const { return ca_file_; }
  // PEM text of the trusted CA certificate.
  const std::string& ca_pem() const { return ca_pem_; }
  X509* cert(ServerCert which) const;
  EVP_PKEY* key() const { return key_.get(); }

  struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

 private:
  TestPki();
  std::string dir_, ca_file_, ca_pem_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_, ca_key_, other_ca_key_;
  std::unique_ptr<X509, X509Free> ca_, other_ca_, good_, wrong_name_, untrusted_;
};

struct RelayFrame {
  int opcode = 0;
  bool masked = false;
  bool rsv1 = false;    // a compressed message's first frame
  std::string payload;  // unmasked, as sent (still compressed with RSV1)
};

// An unmasked server frame with FIN set (and RSV1, for a compressed payload).
std::string server_frame(int opcode, std::string_view payload, bool rsv1 = false);
// A message compressed as permessage-deflate does (raw deflate, sync flush,
// its final 00 00 FF FF taken off), and inflated back: zlib used here
// directly, apart from the code under test.
std::string zlib_deflate_message(std::string_view text);
std::string zlib_inflate_message(std::string_view compressed);

// One accepted upstream WebSocket link, seen from the relay's side.
class Upstream {
 public:
  // The next frame the client sent, or nullopt after the deadline.
  std::optional<RelayFrame> next_frame(std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Skips snapshots (text frames) until a frame with `opcode` arrives.
  std::optional<RelayFrame> next_frame_with_opcode(int opcode, std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Queues raw bytes to send to the client.
  void send(std::string bytes);
  // Drops the TCP connection without a close frame.
  void drop();
  // True once the client's side has ended the connection.
  bool wait_ended(std::chrono::milliseconds deadline = std::chrono::seconds(5));
  bool ended() const;
  const std::string& request_head() const { return head_; }

 private:
  friend class FakeRelay;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RelayFrame> frames_;
  std::deque<std::string> outbox_;
  bool drop_ = false;
  bool ended_ = false;
  std::string head_;
};

class FakeRelay {
 public:
  explicit FakeRelay(ServerCert cert = ServerCert::Good);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const { return port_; }
  std::string host() const { return "localhost:" + std::to_string(port_); }

  // Status answered to an upgrade request: 101 accepts it.
  void set_upgrade_status(int code);
  // Pads the 101 answer's head with one header of this many bytes.
  void set_upgrade_padding(size_t bytes);
  // What the 101 answer gets wrong: nothing, the accept value (computed from
  // another key), or an extension or a subprotocol the client did not offer.
  enum class UpgradeFault { None, WrongAccept, Extension, Subprotocol };
  void set_upgrade_fault(UpgradeFault f);
  // The Sec-WebSocket-Extensions value of the 101 answer ("" for none, the default).
  void set_extensions_answer(std::string value);
  // Statuses answered to successive GETs of "/live/...", then `then` for ever;
  // 302 redirects to "/live/redirected".
  void set_probe_statuses(std::vector<int> first, int then);

  // TCP connections accepted so far.
  size_t accepts() const;
  // Upgrade requests answered with a refusal, with the time the refusal was
  // sent and the connection closed.
  std::vector<std::chrono::steady_clock::time_point> refusal_times() const;
  std::vector<std::chrono::steady_clock::time_point> accept_times() const;
  size_t probes() const;
  std::vector<std::string> probe_heads() const;
  // The i-th accepted upstream link (0-based), waiting for it until the deadline.
  std::shared_ptr<Upstream> upstream(size_t i, std::chrono::milliseconds deadline = std::chrono::seconds(5));
  size_t upstream_count() const;

 private:
  void accept_loop();
  void serve(int fd);
  void run_upstream(SSL* ssl, std::string buf, const std::shared_ptr<Upstream>& up);

  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int upgrade_status_ = 101;
  size_t upgrade_padding_ = 0;
  UpgradeFault upgrade_fault_ = UpgradeFault::None;
  std::string extensions_answer_;
  std::deque<int> probe_first_;
  int probe_then_ = 200;
  size_t accepts_ = 0;
  std::vector<std::chrono::steady_clock::time_point> accept_times_, refusal_times_;
  std::vector<std::string> probe_heads_;
  std::vector<std::shared_ptr<Upstream>> upstreams_;
  std::vector<int> conn_fds_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tavrin::test
