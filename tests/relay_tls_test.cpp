// The TLS connection under the relay link: verification, a close from another
// thread waking a blocked read, writes concurrent with a blocked read, time
// limits, and the relay host setting's host:port form and Host header.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/tls.h"
#include "platform/socket.h"
#include "relay/relay_client.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;
using test::ServerCert;

std::shared_ptr<TlsConnection> open_tls(int port, const std::string& host = "localhost") {
  auto tcp = tcp_connect("127.0.0.1", port, 2000ms);
  return std::make_shared<TlsConnection>(std::move(tcp), host);
}

// Bytes that arrive in the same read after the marker stay in the result and are lost to later
// reads. An ended or failed read returns what came so far, so callers must check the text.
std::string read_until(Connection& c, const std::string& marker) {
  std::string got;
  char buf[512];
  // The search covers all the text so far, because the marker may be split between two reads.
  while (got.find(marker) == std::string::npos) {
    ssize_t r = c.read(buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Builds a final text frame as a client sends it. The length sits in the low seven bits of the
// second byte, so the payload must be at most 125 bytes. "w0-0" gives 0x81, 0x84, the four key
// bytes, then four masked bytes.
std::string masked_text(const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | payload.size()));
  const char key[4] = {1, 2, 3, 4};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

const std::string kUpgrade =
    "GET /relay/upstream/r?tok=t HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(TlsConnection, VerifiedHandshakeCarriesBytesBothWays) {
  FakeRelay relay;
  relay.set_probe_statuses({}, 200);
  // A DNS name and an IP address are matched against different entries of a certificate, so both
  // forms are tried.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto c = open_tls(relay.port(), host);
    c->set_io_limit(3000ms);
    ASSERT_NO_THROW(c->handshake(3000ms)) << host;
    ASSERT_TRUE(c->send_all("GET /live/x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string answer = read_until(*c, "ok");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    char b;
    // 0 is a stream that ended in order; a local close or a time limit gives -1 in the tests
    // below.
    EXPECT_EQ(c->read(&b, 1), 0) << "the server's close reads as an ended stream";
  }
}

TEST(TlsConnection, RefusesWrongNameAndUntrustedCertificates) {
  // The first two rows vary the certificate under a host that the good one passes. The last two
  // keep the good certificate and ask for a name or address it does not carry.
  struct Case {
    ServerCert cert;
    std::string host;
  } cases[] = {{ServerCert::WrongName, "localhost"}, {ServerCert::Untrusted, "localhost"},
               {ServerCert::Good, "relay.invalid"}, {ServerCert::Good, "127.0.0.2"}};
  for (const auto& k : cases) {
    FakeRelay relay(k.cert);
    auto c = open_tls(relay.port(), k.host);
    try {
      c->handshake(3000ms);
      ADD_FAILURE() << "handshake accepted for " << k.host;
    } catch (const std::runtime_error& e) {
      // The text is checked so that a handshake that fails for another reason, such as its time
      // limit, does not count as a refusal.
      EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
    }
  }
}

TEST(TlsConnection, CloseFromAnotherThreadWakesBlockedRead) {
  FakeRelay relay;
  auto c = open_tls(relay.port());
  c->handshake(3000ms);
  ASSERT_TRUE(c->send_all(kUpgrade));
  ASSERT_NE(read_until(*c, "\r\n\r\n").find("101"), std::string::npos);
  ASSERT_TRUE(relay.upstream(0));

  // Starts at a value other than the expected -1, so a result that was never stored shows up.
  std::atomic<ssize_t> result{1};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[64];
    result = c->read(buf, sizeof buf);  // no time limit: blocks until closed
    done = true;
  });
  // The yield gives the reader a chance to block but does not ensure it. The result must be -1
  // whether the close comes before the read or during it.
  std::this_thread::yield();
  c->close();
  // Waiting on the flag first puts a bound on the test; a bare join() would hang if the close did
  // not wake the read.
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }, 2s));
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_TRUE(c->closed());
  EXPECT_FALSE(c->send_all("x"));
  c->close();  // a second close does nothing
}

TEST(TlsConnection, WritesWhileAnotherThreadReads) {
  FakeRelay relay;
  auto c = open_tls(relay.port());
  c->handshake(3000ms);
  ASSERT_TRUE(c->send_all(kUpgrade));
  ASSERT_NE(read_until(*c, "\r\n\r\n").find("101"), std::string::npos);
  auto up = relay.upstream(0);
  ASSERT_TRUE(up);

  // Counts successful reads, not frames: one read may return several pings, so the test asks for
  // more than zero and not for 20.
  std::atomic<int> pings_read{0};
  std::thread reader([&] {
    char buf[256];
    while (c->read(buf, sizeof buf) > 0) pings_read.fetch_add(1);
  });
  std::vector<std::thread> writers;
  // Keeps the three writers from each other. The reader does not take it, so writes do run beside
  // a blocked read.
  std::mutex write_lock;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        std::lock_guard g(write_lock);
        EXPECT_TRUE(c->send_all(masked_text("w" + std::to_string(w) + "-" + std::to_string(i))));
      }
    });
  for (int i = 0; i < 20; ++i) up->send(test::server_frame(9, "p"));
  for (auto& t : writers) t.join();
  int frames = 0;
  while (frames < 300 && up->next_frame()) ++frames;
  // Three writers with 100 frames each; a lost frame leaves the count short.
  EXPECT_EQ(frames, 300);
  EXPECT_TRUE(test::wait_until([&] { return pings_read.load() > 0; }));
  // The reader has no time limit, so the close must come before the join to end its loop.
  c->close();
  reader.join();
}

TEST(TlsConnection, HandshakeAndReadsHonourTheirLimits) {
  // A listener that accepts the TCP connection (backlog) but never speaks TLS.
  Listener silent(AF_INET, "127.0.0.1", 0);
  auto c = open_tls(silent.port());
  auto t0 = std::chrono::steady_clock::now();
  try {
    c->handshake(300ms);
    ADD_FAILURE() << "handshake without a server";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "timed out");
  }
  // Ten milliseconds of slack under the 300 ms limit. A handshake that gave up at once with the
  // same text would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);

  FakeRelay relay;
  auto r = open_tls(relay.port());
  r->handshake(3000ms);
  r->set_io_limit(200ms);
  char b;
  // A time limit gives -1 and a reason in error_text(), unlike the 0 of an ended stream.
  EXPECT_EQ(r->read(&b, 1), -1);  // the server waits for a request
  EXPECT_EQ(r->error_text(), "timed out");
}

TEST(RelayHostSetting, SplitsHostAndPort) {
  // Without a port the result is the default passed below, 443. A bare "::1" is taken whole as an
  // address, so brackets are needed to add a port to one. The eleven-digit port does not fit in a
  // 32-bit int and must be refused, not wrapped into range.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"relay.example.org", true, "relay.example.org", 443},
      {"relay.example.org:8443", true, "relay.example.org", 8443},
      {"localhost:1", true, "localhost", 1},
      {"[::1]:9000", true, "::1", 9000},
      {"[::1]", true, "::1", 443},
      {"::1", true, "::1", 443},
      {"relay:0", false, "", 0},
      {"relay:65536", false, "", 0},
      {"relay:", false, "", 0},
      {"relay:12a", false, "", 0},
      {"relay:99999999999", false, "", 0},
      {":443", false, "", 0},
      {"", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
  };
  for (const auto& k : cases) {
    std::string host;
    int port = 0;
    bool ok = split_host_port(k.text, 443, host, port);
    EXPECT_EQ(ok, k.ok) << k.text;
    // Host and port are compared for accepted texts only; a refusal makes no promise about them.
    if (ok && k.ok) {
      EXPECT_EQ(host, k.host) << k.text;
      EXPECT_EQ(port, k.port) << k.text;
    }
  }
}

TEST(RelayHostSetting, HostHeaderCarriesPortUnless443) {
  // An IPv6 address keeps its brackets even without a port, so that its own colons are not read as
  // the start of one.
  struct Case {
    const char* host;
    int port;
    const char* header;
  } cases[] = {
      {"relay.example.org", 443, "relay.example.org"},
      {"relay.example.org", 8443, "relay.example.org:8443"},
      {"localhost", 1, "localhost:1"},
      {"127.0.0.1", 443, "127.0.0.1"},
      {"::1", 9000, "[::1]:9000"},
      {"2001:db8::7", 443, "[2001:db8::7]"},
  };
  for (const auto& k : cases) EXPECT_EQ(relay_host_header(k.host, k.port), k.header) << k.host << " " << k.port;
}

}  // namespace
}  // namespace tavrin
