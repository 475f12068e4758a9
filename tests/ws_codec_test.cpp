// The WebSocket codec over scripted connections: frame layout, reading across
// arbitrary splits, the payload bound, and both opening handshakes.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>
#include <string>

#include "live/ws_codec.h"
#include "ws_test_client.h"

namespace tavrin {
namespace {

// A connection that delivers scripted chunks, at most `max_read` bytes per
// receive, then reports closed (or a failure when `fail_at_end`).
class ScriptedConnection final : public Connection {
 public:
  explicit ScriptedConnection(std::deque<std::string> chunks = {}, size_t max_read = SIZE_MAX)
      : chunks_(std::move(chunks)), max_read_(max_read) {}
  bool send_all(const void* data, size_t n) override {
    if (fail_send) return false;
    sent.append(static_cast<const char*>(data), n);
    return true;
  }
  void close() override { closed_ = true; }
  bool closed() const override { return closed_; }
  std::string error_text() const override { return "scripted failure"; }

  std::string sent;
  bool fail_at_end = false;
  bool fail_send = false;
  size_t reads = 0;

 protected:
  ssize_t recv_raw(void* buf, size_t n) override {
    ++reads;
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty()) return fail_at_end ? -1 : 0;
    std::string& c = chunks_.front();
    size_t k = std::min({n, c.size(), max_read_});
    std::memcpy(buf, c.data(), k);
    c.erase(0, k);
    return static_cast<ssize_t>(k);
  }

 private:
  std::deque<std::string> chunks_;
  size_t max_read_;
  bool closed_ = false;
};

std::string payload_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string masked_frame(int opcode, const std::string& payload, const std::string& key = "\x11\x22\x33\x44") {
  return test::WsTestClient::masked(opcode, payload, key);
}

constexpr size_t kBound = 1 << 20;

TEST(WsCodec, HeaderSizesUnmaskedAndMasked) {
  struct Case {
    size_t n;
    size_t header;
    unsigned char len_code;
  };
  const Case cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string p = payload_of(c.n);
    const std::string f = ws_encode_frame(1, p);
    ASSERT_EQ(f.size(), c.header + c.n);
    EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(f[1]), c.len_code);
    if (c.header == 4) {
      EXPECT_EQ(static_cast<size_t>((static_cast<unsigned char>(f[2]) << 8) | static_cast<unsigned char>(f[3])), c.n);
    }
    if (c.header == 10) {
      EXPECT_EQ(f.substr(2, 8), std::string("\0\0\0\0\0\x01\0\0", 8));
    }
    EXPECT_EQ(f.substr(c.header), p);

    // The writer sends exactly the encoded bytes in one call.
    ScriptedConnection plain;
    ws_send_frame(plain, 1, p);
    EXPECT_EQ(plain.sent, f);

    ScriptedConnection masked;
    ws_send_frame_masked(masked, 1, p);
    ASSERT_EQ(masked.sent.size(), c.header + 4 + c.n);
    EXPECT_EQ(static_cast<unsigned char>(masked.sent[1]), 0x80 | c.len_code);
    EXPECT_EQ(masked.sent.substr(2, c.header - 2), f.substr(2, c.header - 2));
    // Our own reader unmasks it back.
    ScriptedConnection back({masked.sent});
    WsReadResult r = ws_recv_frame(back, kBound);
    ASSERT_EQ(r.kind, WsReadResult::Frame);
    EXPECT_EQ(r.opcode, 1);
    EXPECT_EQ(r.payload, p);
  }
}

TEST(WsCodec, EmptyPingAndMaskedEmptyPong) {
  EXPECT_EQ(ws_encode_frame(9, {}), std::string("\x89\x00", 2));
  ScriptedConnection c;
  ws_send_frame(c, 9);
  EXPECT_EQ(c.sent, std::string("\x89\x00", 2));

  ScriptedConnection m;
  ws_send_frame_masked(m, 10);
  ASSERT_EQ(m.sent.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(m.sent[0]), 0x8A);
  EXPECT_EQ(static_cast<unsigned char>(m.sent[1]), 0x80);
}

TEST(WsCodec, MaskKeysAreFreshPerFrame) {
  ScriptedConnection m;
  for (int i = 0; i < 8; ++i) ws_send_frame_masked(m, 1, "x");
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) keys.insert(m.sent.substr(i * 7 + 2, 4));
  EXPECT_GT(keys.size(), 6u);
}

TEST(WsCodec, FrameReadWholeAcrossEverySplit) {
  const std::string frames[] = {
      masked_frame(1, R"({"action":"start"})"),
      masked_frame(2, payload_of(300)),       // 2-byte extended length
      masked_frame(1, payload_of(70000)),     // 8-byte extended length
      ws_encode_frame(1, payload_of(200)),    // unmasked frames from a page are accepted
      masked_frame(10, ""),                   // masked, length 0: key read, empty payload
  };
  for (const std::string& f : frames) {
    SCOPED_TRACE(f.size());
    const std::string expect_payload = [&] {
      ScriptedConnection whole({f});
      return ws_recv_frame(whole, kBound).payload;
    }();
    // One byte per receive.
    ScriptedConnection trickle({f, "tail"}, 1);
    WsReadResult r = ws_recv_frame(trickle, kBound);
    ASSERT_EQ(r.kind, WsReadResult::Frame);
    EXPECT_EQ(r.payload, expect_payload);
    // The next frame's bytes are left alone.
    char rest[4];
    EXPECT_EQ(trickle.read(rest, 4), 1);
    EXPECT_EQ(rest[0], 't');

    // Two receives split at every boundary of the header part and around it.
    const size_t limit = std::min<size_t>(f.size(), 40);
    for (size_t k = 1; k < limit; ++k) {
      ScriptedConnection two({f.substr(0, k), f.substr(k)});
      WsReadResult s = ws_recv_frame(two, kBound);
      ASSERT_EQ(s.kind, WsReadResult::Frame) << "split at " << k;
      EXPECT_EQ(s.payload, expect_payload) << "split at " << k;
    }
  }
  ScriptedConnection m({masked_frame(1, "hello")});
  EXPECT_EQ(ws_recv_frame(m, kBound).payload, "hello");
}

TEST(WsCodec, CloseOrFailureMidFrameGivesClosed) {
  const std::string f = masked_frame(1, payload_of(300));
  for (size_t k = 0; k < f.size(); k += (k < 12 ? 1 : 37)) {
    for (bool fail : {false, true}) {
      ScriptedConnection c({f.substr(0, k)});
      c.fail_at_end = fail;
      WsReadResult r = ws_recv_frame(c, kBound);
      EXPECT_EQ(r.kind, WsReadResult::Closed) << "cut at " << k;
      EXPECT_TRUE(r.payload.empty());
    }
  }
}

TEST(WsCodec, OpcodeAndFlagsReturnedUnchanged) {
  // FIN clear and RSV bits set are returned like any other; continuation is opcode 0.
  ScriptedConnection c({std::string("\x70\x02hi", 4), std::string("\x0B\x00", 2)});
  WsReadResult a = ws_recv_frame(c, kBound);
  ASSERT_EQ(a.kind, WsReadResult::Frame);
  EXPECT_EQ(a.opcode, 0);
  EXPECT_EQ(a.payload, "hi");
  WsReadResult b = ws_recv_frame(c, kBound);
  ASSERT_EQ(b.kind, WsReadResult::Frame);
  EXPECT_EQ(b.opcode, 11);
}

TEST(WsCodec, PayloadBound) {
  // A claim of 2^64-1 bytes (top bit included) is refused before any payload is read.
  std::string huge = std::string("\x81\xFF", 2) + std::string(8, '\xFF');
  ScriptedConnection c({huge});
  EXPECT_EQ(ws_recv_frame(c, kBound).kind, WsReadResult::TooLarge);

  std::string just_over = std::string("\x81\x7F", 2) + std::string("\0\0\0\0\0\x10\0\x01", 8);
  ScriptedConnection o({just_over});
  EXPECT_EQ(ws_recv_frame(o, kBound).kind, WsReadResult::TooLarge);

  // Exactly the bound is read.
  ScriptedConnection at({ws_encode_frame(1, payload_of(kBound))});
  WsReadResult r = ws_recv_frame(at, kBound);
  ASSERT_EQ(r.kind, WsReadResult::Frame);
  EXPECT_EQ(r.payload.size(), kBound);

  // A claim within the bound whose bytes never come: closed, and the reader
  // never asked for more than one chunk at a time.
  std::string claim = std::string("\x81\x7F", 2) + std::string("\0\0\0\0\0\x0F\0\0", 8) + "abc";
  ScriptedConnection short_c({claim});
  EXPECT_EQ(ws_recv_frame(short_c, kBound).kind, WsReadResult::Closed);
}

TEST(WsCodec, ControlFramesOver125BytesAreRefused) {
  struct C {
    int opcode;
    size_t length;
    WsReadResult::Kind kind;
  };
  const std::vector<C> cases = {
      {9, 125, WsReadResult::Frame},  {9, 126, WsReadResult::TooLarge},   {9, 5000, WsReadResult::TooLarge},
      {10, 126, WsReadResult::TooLarge}, {8, 126, WsReadResult::TooLarge}, {11, 126, WsReadResult::TooLarge},
      {1, 5000, WsReadResult::Frame},  {2, 126, WsReadResult::Frame},     {0, 126, WsReadResult::Frame},
  };
  for (const C& c : cases) {
    ScriptedConnection conn({ws_encode_frame(c.opcode, payload_of(c.length))});
    WsReadResult r = ws_recv_frame(conn, kBound);
    EXPECT_EQ(r.kind, c.kind) << "opcode " << c.opcode << ", " << c.length << " bytes";
    if (r.kind == WsReadResult::TooLarge) { EXPECT_TRUE(r.payload.empty()); }
  }
}

TEST(WsCodec, AcceptValueOfRfcSampleKey) {
  EXPECT_EQ(ws_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsCodec, ClientHandshakeRequestBytes) {
  ScriptedConnection c({"HTTP/1.1 101 Switching Protocols\r\n\r\n"});
  ASSERT_TRUE(ws_client_handshake(c, "relay.example.org", "/relay/upstream/abc?token=t"));
  const std::string& s = c.sent;
  const std::string prefix =
      "GET /relay/upstream/abc?token=t HTTP/1.1\r\nHost: relay.example.org\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: ";
  ASSERT_EQ(s.compare(0, prefix.size(), prefix), 0) << s;
  const size_t key_end = s.find("\r\n", prefix.size());
  EXPECT_EQ(key_end - prefix.size(), 24u);
  EXPECT_EQ(s.substr(key_end), "\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

TEST(WsCodec, ClientHandshakeAnswers) {
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"101 with a wrong accept", {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: wrong\r\n\r\n"}, true},
      {"HTTP/1.0 101", {"HTTP/1.0 101 OK\r\n\r\n"}, true},
      {"head in small pieces", {"HTTP/1.1 10", "1 Switching\r", "\n\r", "\n"}, true},
      {"200", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false},
      {"close mid-head", {"HTTP/1.1 101 Switching Protocols\r\nUpgr"}, false},
      {"close before anything", {}, false},
      {"head over the bound", {"HTTP/1.1 101 OK\r\n" + std::string(70000, 'x')}, false},
  };
  for (const Case& c : cases) {
    ScriptedConnection conn(c.chunks);
    EXPECT_EQ(ws_client_handshake(conn, "h", "/p"), c.expect) << c.name;
  }
}

TEST(WsCodec, ClientHandshakeKeepsFirstFrameAsPendingInput) {
  const std::string frame = ws_encode_frame(1, R"({"action":"start"})");
  ScriptedConnection c({"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + frame + frame.substr(0, 3),
                        frame.substr(3)});
  ASSERT_TRUE(ws_client_handshake(c, "h", "/p"));
  for (int i = 0; i < 2; ++i) {
    WsReadResult r = ws_recv_frame(c, kBound);
    ASSERT_EQ(r.kind, WsReadResult::Frame);
    EXPECT_EQ(r.payload, R"({"action":"start"})");
  }
  EXPECT_EQ(ws_recv_frame(c, kBound).kind, WsReadResult::Closed);
}

TEST(WsCodec, ClientHandshakeConnectionFailuresThrow) {
  ScriptedConnection reset({"HTTP/1.1 101"});
  reset.fail_at_end = true;
  try {
    ws_client_handshake(reset, "h", "/p");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "scripted failure");
  }
  ScriptedConnection nosend({"HTTP/1.1 101 OK\r\n\r\n"});
  nosend.fail_send = true;
  EXPECT_THROW(ws_client_handshake(nosend, "h", "/p"), std::runtime_error);
}

}  // namespace
}  // namespace tavrin
