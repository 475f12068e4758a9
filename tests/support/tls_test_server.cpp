/*
 * Runs a loopback TLS server whose answers a test scripts and whose clients' requests and frames
 * it records. An accept thread starts one thread per connection, which reads the request head and
 * branches on its path and the current settings into a probe answer, a refusal or a WebSocket
 * link. Once upgraded, that thread does all reading and writing and trades bytes with test threads
 * through the two queues of an Upstream. Settings, counters and the lists of connections share
 * FakeRelay's mutex, while each Upstream has its own. Settings take effect with the next request
 * answered.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tavrin::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "EC key");
  return k;
}

void add_ext(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(e != nullptr, "extension");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// A v3 certificate for `key`, signed by issuer/issuer_key (self-signed when
// issuer is null). san is used for leaf certificates only.
X509* make_cert(const char* cn, const char* san, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  // One CA signs several certificates, and issuer plus serial should identify each, so the counter
  // is shared by all calls: 1000, 1001 and so on.
  static std::atomic<long> serial{1000};
  X509* x = X509_new();
  check(x != nullptr, "X509_new");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial.fetch_add(1));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (ca) {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  } else {
    add_ext(x, &ctx, NID_basic_constraints, "CA:FALSE");
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    // san must not be null here; the two CA calls pass null and do not come this way.
    add_ext(x, &ctx, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. X509_sign returns the signature's size, or 0 on failure.
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "X509_sign");
  return x;
}

std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string accept_value(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  EVP_Digest(in.data(), in.size(), md, &mdlen, EVP_sha1(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, md, static_cast<int>(mdlen));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Searches a lower-cased copy but cuts the value from the original, because a Base64 key loses its
// meaning when its case changes. The line break in the needle ties the match to the start of a
// line; the first match wins and a missing header gives an empty string.
std::string header_value(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string needle = "\r\n" + name + ":";
  std::transform(needle.begin(), needle.end(), needle.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t p = lower.find(needle);
  if (p == std::string::npos) return "";
  p += needle.size();
  size_t e = head.find("\r\n", p);
  std::string v = head.substr(p, e - p);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// One client frame out of the buffer, if it is complete. False when more bytes
// are needed; sets `bad` for a frame no test sends (over 16 MiB).
bool parse_frame(std::string& buf, RelayFrame& f, bool& bad) {
  // buf stays untouched on each false return, so the caller can append more bytes and parse again
  // from the frame's start.
  if (buf.size() < 2) return false;
  auto b = [&](size_t i) { return static_cast<unsigned char>(buf[i]); };
  uint64_t len = b(1) & 0x7f;
  size_t pos = 2;
  // Codes 126 and 127 announce a big-endian length in the next 2 or 8 bytes: 01 2C after code 126
  // gives 300 and moves pos to 4.
  if (len == 126) {
    if (buf.size() < 4) return false;
    len = (uint64_t(b(2)) << 8) | b(3);
    pos = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return false;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
    pos = 10;
  }
  // Judged before the payload is waited for, so a huge claim cannot make buf grow, and pos + len
  // below cannot overflow. Exactly 16 MiB still passes.
  if (len > (16u << 20)) {
    bad = true;
    return false;
  }
  f.masked = (b(1) & 0x80) != 0;
  unsigned char key[4] = {0, 0, 0, 0};
  if (f.masked) {
    if (buf.size() < pos + 4) return false;
    for (int i = 0; i < 4; ++i) key[i] = b(pos + i);
    pos += 4;
  }
  if (buf.size() < pos + len) return false;
  f.opcode = b(0) & 0x0f;
  f.rsv1 = (b(0) & 0x40) != 0;
  f.payload = buf.substr(pos, len);
  if (f.masked)
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  buf.erase(0, pos + len);
  return true;
}

// Limits how long one blocking read or write may take: 5000 gives 5 s, 10 gives 0 s and 10000 us.
// After a time-out SSL_read fails with SSL_ERROR_WANT_READ, which run_upstream uses to look at its
// outbox.
void set_timeouts(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool ssl_write_all(SSL* ssl, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    int r = SSL_write(ssl, bytes.data() + off, static_cast<int>(bytes.size() - off));
    if (r <= 0) {
      int e = SSL_get_error(ssl, r);
      // off has not moved, so the retry passes the same bytes and length, as OpenSSL expects after
      // an unfinished write.
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) continue;
      return false;
    }
    off += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

TestPki& TestPki::instance() {
  static TestPki pki;
  return pki;
}

// Keys come first and each CA before the certificates it signs, since make_cert reads the issuer's
// name and key. The three server certificates share key_, so FakeRelay loads the same private key
// whichever it presents.
TestPki::TestPki() {
  key_.reset(new_key());
  ca_key_.reset(new_key());
  other_ca_key_.reset(new_key());
  ca_.reset(make_cert("Tavrin Test CA", nullptr, ca_key_.get(), nullptr, ca_key_.get(), true));
  other_ca_.reset(make_cert("Untrusted Test CA", nullptr, other_ca_key_.get(), nullptr, other_ca_key_.get(), true));
  good_.reset(make_cert("localhost", "DNS:localhost,IP:127.0.0.1", key_.get(), ca_.get(), ca_key_.get(), false));
  // Differs from the good certificate in its names alone, and the next one in its signing CA
  // alone, so a refusal points to one check.
  wrong_name_.reset(make_cert("relay.invalid", "DNS:relay.invalid", key_.get(), ca_.get(), ca_key_.get(), false));
  untrusted_.reset(make_cert("localhost", "DNS:localhost,IP:127.0.0.1", key_.get(), other_ca_.get(), other_ca_key_.get(), false));
  ca_pem_ = pem_of(ca_.get());

  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-pki-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  std::ofstream(ca_file_) << ca_pem_;
  // Before any TLS context of the process exists (the link loads the trust
  // store through SSL_CTX_set_default_verify_paths, the probe through CAINFO).
  ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  // Register cleanup of the folder at exit: only the CA certificate is in it.
  static struct Cleanup {
    // A copy of the path, because cleanup is finished before the TestPki object is and is
    // therefore destroyed after it.
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir_};
}

X509* TestPki::cert(ServerCert which) const {
  switch (which) {
    case ServerCert::Good: return good_.get();
    case ServerCert::WrongName: return wrong_name_.get();
    case ServerCert::Untrusted: return untrusted_.get();
  }
  return good_.get();
}

std::string server_frame(int opcode, std::string_view payload, bool rsv1) {
  std::string f;
  // FIN is bit 0x80 and RSV1 0x40, so compressed text starts with 0xC1. The second byte never
  // carries the mask bit: 300 bytes give 126, 1, 44.
  f.push_back(static_cast<char>(0x80 | (rsv1 ? 0x40 : 0) | (opcode & 0x0f)));
  size_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
  }
  f.append(payload);
  return f;
}

std::string zlib_deflate_message(std::string_view text) {
  z_stream z{};
  check(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  check(deflate(&z, Z_SYNC_FLUSH) == Z_OK && z.avail_in == 0, "deflate");
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  check(out.size() >= 4 && out.compare(out.size() - 4, 4, std::string("\0\0\xff\xff", 4)) == 0, "sync flush tail");
  out.resize(out.size() - 4);
  return out;
}

std::string zlib_inflate_message(std::string_view compressed) {
  z_stream z{};
  check(inflateInit2(&z, -15) == Z_OK, "inflateInit2");
  // Puts back the marker taken off the message, which brings inflate to the end of the last block.
  // The result must fit the 1 MiB of out.
  std::string in = std::string(compressed) + std::string("\0\0\xff\xff", 4);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_SYNC_FLUSH);
  inflateEnd(&z);
  check(r == Z_OK || r == Z_STREAM_END, "inflate");
  out.resize(out.size() - z.avail_out);
  return out;
}

// ---- Upstream

std::optional<RelayFrame> Upstream::next_frame(std::chrono::milliseconds deadline) {
  std::unique_lock lk(mu_);
  // Only the queue ends the wait early, so frames received before a link ended still come out, and
  // an ended link with an empty queue waits out the deadline.
  if (!cv_.wait_for(lk, deadline, [&] { return !frames_.empty(); })) return std::nullopt;
  RelayFrame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

std::optional<RelayFrame> Upstream::next_frame_with_opcode(int opcode, std::chrono::milliseconds deadline) {
  // A fixed end time keeps skipped frames from extending the wait: 200 ms spent on one leaves 4800
  // of 5000. Skipped frames are gone for later calls.
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = next_frame(left);
    if (!f) return std::nullopt;
    if (f->opcode == opcode) return f;
  }
}

void Upstream::send(std::string bytes) {
  std::lock_guard g(mu_);
  // No wake-up is needed: run_upstream looks here on every pass, and its reads give up after about
  // 10 ms. The bytes go out as given, so a frame needs server_frame first.
  outbox_.push_back(std::move(bytes));
}

void Upstream::drop() {
  std::lock_guard g(mu_);
  // Seen before the outbox is taken, so bytes still queued at that moment are not sent.
  drop_ = true;
}

bool Upstream::wait_ended(std::chrono::milliseconds deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, deadline, [&] { return ended_; });
}

bool Upstream::ended() const {
  std::lock_guard g(mu_);
  return ended_;
}

// ---- FakeRelay

FakeRelay::FakeRelay(ServerCert cert) {
  std::signal(SIGPIPE, SIG_IGN);  // the server's own writes to a closed client
  TestPki& pki = TestPki::instance();
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  check(ctx_ != nullptr, "server context");
  check(SSL_CTX_use_certificate(ctx_.get(), pki.cert(cert)) == 1, "server certificate");
  check(SSL_CTX_use_PrivateKey(ctx_.get(), pki.key()) == 1, "server key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listen_fd_ >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  a.sin_port = 0;
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  check(::listen(listen_fd_, 64) == 0, "listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, as the thread uses ctx_ and listen_fd_; clients that connect earlier wait in the
  // listen queue.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRelay::~FakeRelay() {
  // stop_ is set before the shutdown wakes accept4, so the loop sees it and returns. With the
  // acceptor joined, no connection can be added while the rest are shut down.
  stop_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard g(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    // Joined outside the lock, because finish() needs mu_ on each connection's thread.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

void FakeRelay::accept_loop() {
  while (!stop_.load()) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard g(mu_);
    if (stop_.load()) {
      ::close(fd);
      return;
    }
    ++accepts_;
    accept_times_.push_back(std::chrono::steady_clock::now());
    conn_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
    cv_.notify_all();
  }
}

void FakeRelay::serve(int fd) {
  set_timeouts(fd, 5000);
  SSL* ssl = SSL_new(ctx_.get());
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_free(ssl);
    std::lock_guard g(mu_);
    // Erased and closed under one lock, so the destructor never shuts down a number the system has
    // since given to another socket.
    conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    finish();
    return;
  }
  std::string head;
  char buf[4096];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    int r = SSL_read(ssl, buf, sizeof buf);
    if (r <= 0 || head.size() > 65536) {
      ERR_clear_error();
      finish();
      return;
    }
    head.append(buf, static_cast<size_t>(r));
  }
  // A client may send its first frame right behind the head; run_upstream gets those bytes before
  // it reads more.
  std::string rest = head.substr(end + 4);
  head.resize(end + 4);

  if (head.rfind("GET /live/", 0) == 0) {
    int code;
    {
      std::lock_guard g(mu_);
      probe_heads_.push_back(head);
      // With first {503, 302} and then 200, the third probe and later ones get 200.
      if (!probe_first_.empty()) {
        code = probe_first_.front();
        probe_first_.pop_front();
      } else {
        code = probe_then_;
      }
      cv_.notify_all();
    }
    // A 302 sends the client on to another room path of the same server.
    std::string location = code == 302 ? "Location: /live/redirected\r\n" : "";
    ssl_write_all(ssl, "HTTP/1.1 " + std::to_string(code) + " Probe\r\n" + location +
                           "Content-Length: 2\r\nConnection: close\r\n\r\nok");
    SSL_shutdown(ssl);
    finish();
    return;
  }
  if (head.rfind("GET /relay/upstream/", 0) != 0) {
    ssl_write_all(ssl, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    finish();
    return;
  }
  int code;
  size_t padding;
  UpgradeFault fault;
  std::string extensions;
  {
    std::lock_guard g(mu_);
    code = upgrade_status_;
    padding = upgrade_padding_;
    fault = upgrade_fault_;
    extensions = extensions_answer_;
  }
  if (code != 101) {
    ssl_write_all(ssl, "HTTP/1.1 " + std::to_string(code) + " Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // finish() takes mu_ itself, so the lock comes after it; the time recorded is then that of the
    // closed connection.
    finish();
    std::lock_guard g(mu_);
    refusal_times_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    return;
  }
  std::string pad = padding ? "X-Padding: " + std::string(padding, 'p') + "\r\n" : "";
  if (fault == UpgradeFault::Extension) pad += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  if (fault == UpgradeFault::Subprotocol) pad += "Sec-WebSocket-Protocol: chat\r\n";
  if (!extensions.empty()) pad += "Sec-WebSocket-Extensions: " + extensions + "\r\n";
  // The fixed key gives an accept value that is well formed but is not the one for the client's
  // key.
  const std::string key = fault == UpgradeFault::WrongAccept ? "dGhlIHNhbXBsZSBub25jZQ==" : header_value(head, "Sec-WebSocket-Key");
  if (!ssl_write_all(ssl, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + pad +
                              "Sec-WebSocket-Accept: " + accept_value(key) + "\r\n\r\n")) {
    finish();
    return;
  }
  auto up = std::make_shared<Upstream>();
  // Set before up is shared, so request_head() can read it without a lock.
  up->head_ = head;
  {
    std::lock_guard g(mu_);
    upstreams_.push_back(up);
    cv_.notify_all();
  }
  set_timeouts(fd, 10);
  run_upstream(ssl, std::move(rest), up);
  finish();
  {
    // Comes after finish(), so a caller woken from wait_ended finds the socket already closed,
    // whether the client, drop() or the server's stop ended the link.
    std::lock_guard g(up->mu_);
    up->ended_ = true;
  }
  up->cv_.notify_all();
}

void FakeRelay::run_upstream(SSL* ssl, std::string buf, const std::shared_ptr<Upstream>& up) {
  char tmp[16384];
  while (!stop_.load()) {
    std::deque<std::string> out;
    {
      std::lock_guard g(up->mu_);
      if (up->drop_) return;
      out.swap(up->outbox_);
    }
    for (auto& b : out)
      if (!ssl_write_all(ssl, b)) return;
    // Parsing comes before the first read, since buf may already hold frames that came with the
    // head.
    for (;;) {
      RelayFrame f;
      bool bad = false;
      if (!parse_frame(buf, f, bad)) {
        if (bad) return;
        break;
      }
      {
        std::lock_guard g(up->mu_);
        up->frames_.push_back(std::move(f));
      }
      up->cv_.notify_all();
    }
    int r = SSL_read(ssl, tmp, sizeof tmp);
    if (r > 0) {
      buf.append(tmp, static_cast<size_t>(r));
      continue;
    }
    int e = SSL_get_error(ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;  // read time-out: poll the outbox
    return;  // the client ended the connection
  }
}

void FakeRelay::set_upgrade_status(int code) {
  std::lock_guard g(mu_);
  upgrade_status_ = code;
}

void FakeRelay::set_extensions_answer(std::string value) {
  std::lock_guard g(mu_);
  extensions_answer_ = std::move(value);
}

void FakeRelay::set_upgrade_fault(UpgradeFault f) {
  std::lock_guard g(mu_);
  upgrade_fault_ = f;
}

void FakeRelay::set_upgrade_padding(size_t bytes) {
  std::lock_guard g(mu_);
  upgrade_padding_ = bytes;
}

void FakeRelay::set_probe_statuses(std::vector<int> first, int then) {
  std::lock_guard g(mu_);
  probe_first_.assign(first.begin(), first.end());
  probe_then_ = then;
}

size_t FakeRelay::accepts() const {
  // Counts every TCP connection, including probes and failed TLS handshakes.
  std::lock_guard g(mu_);
  return accepts_;
}

std::vector<std::chrono::steady_clock::time_point> FakeRelay::refusal_times() const {
  std::lock_guard g(mu_);
  return refusal_times_;
}

std::vector<std::chrono::steady_clock::time_point> FakeRelay::accept_times() const {
  std::lock_guard g(mu_);
  return accept_times_;
}

size_t FakeRelay::probes() const {
  std::lock_guard g(mu_);
  return probe_heads_.size();
}

std::vector<std::string> FakeRelay::probe_heads() const {
  std::lock_guard g(mu_);
  return probe_heads_;
}

std::shared_ptr<Upstream> FakeRelay::upstream(size_t i, std::chrono::milliseconds deadline) {
  // Links are listed in the order their upgrades finished and are never removed, so index i keeps
  // its meaning; the shared pointer outlives the server if a test keeps it.
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, deadline, [&] { return upstreams_.size() > i; })) return nullptr;
  return upstreams_[i];
}

size_t FakeRelay::upstream_count() const {
  std::lock_guard g(mu_);
  return upstreams_.size();
}

}  // namespace tavrin::test
