// The WebSocket codec over scripted connections: frame layout, reading across
// arbitrary splits, the payload bound, and both opening handshakes.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "ws/ws_codec.h"
#include "ws/ws_deflate.h"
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
    // A scripted server that answers what was sent (the handshake's key).
    if (answer) {
      // The callback sees everything sent up to the end of this call, and its chunks join the
      // queue behind any already there. It is cleared afterwards, so a connection answers once and
      // later sends are just recorded.
      for (std::string& c : answer(sent)) chunks_.push_back(std::move(c));
      answer = nullptr;
    }
    return true;
  }
  std::function<std::deque<std::string>(const std::string& sent)> answer;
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
    // Empty chunks were dropped just above, because a result of 0 means the peer closed; -1 stands
    // for a failure.
    if (chunks_.empty()) return fail_at_end ? -1 : 0;
    std::string& c = chunks_.front();
    // One call never crosses into the next chunk, so a test decides where reads split. A 5-byte
    // chunk with max_read_ 2 arrives as 2, 2 and 1 bytes.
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

// The alphabet repeats every 26 bytes, so a lost, doubled or shifted byte shows in a comparison,
// and the bytes stay valid text.
std::string payload_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The key is fixed so the bytes are the same on each run, and its four bytes differ, so unmasking
// with the wrong key position changes the payload.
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
  // The sizes sit on both sides of each change in the length field: 125 is the last that fits the
  // second byte, 65535 the last that fits two extra bytes.
  const Case cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string p = payload_of(c.n);
    const std::string f = ws_encode_frame(1, p);
    ASSERT_EQ(f.size(), c.header + c.n);
    // 0x81 is FIN (0x80) with opcode 1. The next byte equals the bare length code, so the mask bit
    // is clear.
    EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(f[1]), c.len_code);
    if (c.header == 4) {
      EXPECT_EQ(static_cast<size_t>((static_cast<unsigned char>(f[2]) << 8) | static_cast<unsigned char>(f[3])), c.n);
    }
    // Only the 65536 case gets here, so its eight length bytes can be written out: 65536 is
    // 0x10000, which puts the 1 in the sixth byte.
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
    // Masking adds a 4-byte key between length and payload: 126 bytes take 4 + 4 + 126 = 134. The
    // length field itself stays the same.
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
  // The explicit size of 2 is needed because the literal's second byte is a NUL, at which a plain
  // C string would end.
  EXPECT_EQ(ws_encode_frame(9, {}), std::string("\x89\x00", 2));
  ScriptedConnection c;
  ws_send_frame(c, 9);
  EXPECT_EQ(c.sent, std::string("\x89\x00", 2));

  ScriptedConnection m;
  ws_send_frame_masked(m, 10);
  // The key is present even with nothing to mask: 2 header bytes and 4 key bytes. 0x8A is FIN with
  // opcode 10.
  ASSERT_EQ(m.sent.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(m.sent[0]), 0x8A);
  EXPECT_EQ(static_cast<unsigned char>(m.sent[1]), 0x80);
}

TEST(WsCodec, MaskKeysAreFreshPerFrame) {
  ScriptedConnection m;
  for (int i = 0; i < 8; ++i) ws_send_frame_masked(m, 1, "x");
  std::set<std::string> keys;
  // Each frame is 2 + 4 + 1 = 7 bytes, so key i starts at i * 7 + 2, for example at 16 for the
  // third frame.
  for (int i = 0; i < 8; ++i) keys.insert(m.sent.substr(i * 7 + 2, 4));
  // At least 7 of the 8 keys must differ, which leaves room for one chance repeat.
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
    // The frame delivered in one piece gives the payload that the split reads must match. The
    // "hello" check at the end ties that reading to known text.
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
  // The header takes 2 + 2 + 4 = 8 bytes and is cut at each byte; from 12 on the steps are 37,
  // ending at 271 of 308. Cut 0 is a stream that ends before a frame starts.
  for (size_t k = 0; k < f.size(); k += (k < 12 ? 1 : 37)) {
    // An orderly end and a failed receive must look the same to the caller, and no part of the
    // payload is handed over.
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
  // 0x70 is FIN clear, the three RSV bits set and opcode 0; 0x0B in the second frame is opcode 11
  // with FIN clear. ws_recv_frame passes both on, and judging them is WsMessageReader's work,
  // tested further down.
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
  // No payload follows the claim, so Closed instead of TooLarge would show that the reader had
  // tried to fetch it.
  EXPECT_EQ(ws_recv_frame(c, kBound).kind, WsReadResult::TooLarge);

  // The eight length bytes are 0x100001 = 1048577, one more than kBound.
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
  // 0x0F0000 is 983040, below the bound of 1048576, so the claim passes, and the stream then ends
  // after the three bytes of "abc".
  EXPECT_EQ(ws_recv_frame(short_c, kBound).kind, WsReadResult::Closed);
}

TEST(WsCodec, ControlFramesOver125BytesAreRefused) {
  struct C {
    int opcode;
    size_t length;
    WsReadResult::Kind kind;
  };
  // Opcodes from 8 up are control frames, limited to 125 bytes even for the reserved 11. Data and
  // continuation frames of 126 bytes go through, as does text of 5000.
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
  // The pair is the WebSocket standard's own example. The handshake tests below compute their
  // accept values with the same function, so this fixed result is what anchors them.
  EXPECT_EQ(ws_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The accept value a server computes from the key in the request sent.
std::string accept_for(const std::string& sent) {
  const std::string name = "Sec-WebSocket-Key: ";
  // at is the first character of the key, which runs to the end of its line. The request must
  // spell the header name exactly as above.
  const size_t at = sent.find(name) + name.size();
  return ws_accept_value(sent.substr(at, sent.find("\r\n", at) - at));
}

// A 101 head as a server writes it, with the lines given in place of the usual ones.
std::string upgrade_answer(const std::string& sent, const std::string& status = "HTTP/1.1 101 Switching Protocols",
                           const std::string& extra = "") {
  // Each line in extra must bring its own line break, as the blank line that ends the head follows
  // directly.
  return status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept_for(sent) +
         "\r\n" + extra + "\r\n";
}

TEST(WsCodec, ClientHandshakeRequestBytes) {
  ScriptedConnection c;
  c.answer = [](const std::string& sent) { return std::deque<std::string>{upgrade_answer(sent)}; };
  ASSERT_TRUE(ws_client_handshake(c, "relay.example.org", "/relay/upstream/abc?token=t"));
  const std::string& s = c.sent;
  const std::string prefix =
      "GET /relay/upstream/abc?token=t HTTP/1.1\r\nHost: relay.example.org\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: ";
  // The key is not known in advance, so the text before and after it is compared exactly and the
  // key by its length.
  ASSERT_EQ(s.compare(0, prefix.size(), prefix), 0) << s;
  const size_t key_end = s.find("\r\n", prefix.size());
  // 24 characters are what Base64 makes of a 16-byte key.
  EXPECT_EQ(key_end - prefix.size(), 24u);
  // The request ends right after the version: without asking for compression, no extension is
  // offered.
  EXPECT_EQ(s.substr(key_end), "\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

// The server's answer checked as a client must check it (status, Upgrade,
// Connection, the accept computed from our key, nothing we did not offer).
TEST(WsCodec, ClientHandshakeAnswers) {
  using Answer = std::function<std::deque<std::string>(const std::string&)>;
  struct Case {
    const char* name;
    Answer answer;
    // Three outcomes are told apart: ok; refused, when no complete 101 head came; and neither,
    // when a 101 arrived but broke a rule.
    bool ok, refused;
  };
  auto one = [](std::function<std::string(const std::string&)> f) {
    return Answer([f](const std::string& sent) { return std::deque<std::string>{f(sent)}; });
  };
  // Some cases look right at a glance. Two accept lines fail though both values are correct, the
  // wrong accept is well formed but belongs to the sample key, and status 1010 merely begins with
  // 101. A null answer leaves the connection without a reply, so it ends at once.
  const std::vector<Case> cases = {
      {"right answer", one([](auto& s) { return upgrade_answer(s); }), true, false},
      {"HTTP/1.0 101", one([](auto& s) { return upgrade_answer(s, "HTTP/1.0 101 OK"); }), true, false},
      {"tokens in any case, a list in Connection",
       one([](auto& s) {
         return "HTTP/1.1 101 x\r\nupgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\nsec-websocket-accept: " +
                accept_for(s) + "\r\n\r\n";
       }),
       true, false},
      {"head in small pieces",
       [](const std::string& s) {
         const std::string a = upgrade_answer(s);
         std::deque<std::string> d;
         for (size_t i = 0; i < a.size(); i += 5) d.push_back(a.substr(i, 5));
         return d;
       },
       true, false},
      {"wrong accept", one([](auto&) { return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                     "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                                                     "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"); }),
       false, false},
      {"two accepts", one([](auto& s) { return upgrade_answer(s, "HTTP/1.1 101 x", "Sec-WebSocket-Accept: " + accept_for(s) + "\r\n"); }),
       false, false},
      {"extension not offered",
       one([](auto& s) { return upgrade_answer(s, "HTTP/1.1 101 x", "Sec-WebSocket-Extensions: permessage-deflate\r\n"); }),
       false, false},
      {"subprotocol not offered",
       one([](auto& s) { return upgrade_answer(s, "HTTP/1.1 101 x", "Sec-WebSocket-Protocol: chat\r\n"); }), false, false},
      {"no Upgrade",
       one([](auto& s) { return "HTTP/1.1 101 x\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept_for(s) + "\r\n\r\n"; }),
       false, false},
      {"Connection without upgrade",
       one([](auto& s) {
         return "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: " + accept_for(s) +
                "\r\n\r\n";
       }),
       false, false},
      {"200", one([](auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }), false, true},
      {"status 1010", one([](auto& s) { return upgrade_answer(s, "HTTP/1.1 1010 x"); }), false, true},
      {"close mid-head", one([](auto&) { return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgr"); }), false, true},
      {"close before anything", nullptr, false, true},
      {"head over the bound", one([](auto&) { return "HTTP/1.1 101 OK\r\n" + std::string(70000, 'x'); }), false, true},
  };
  for (const Case& c : cases) {
    ScriptedConnection conn;
    conn.answer = c.answer;
    WsClientHandshake r = ws_client_handshake_checked(conn, "h", "/p");
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.refused, c.refused) << c.name;
    // A refusal leaves the error empty as success does, so a caller must look at refused as well
    // and not judge by the text.
    EXPECT_EQ(r.error.empty(), c.ok || c.refused) << c.name;
  }
}

// A client that offers compression: the offer in the request, and which
// answers it keeps to (agreeing or not) and which fail the handshake.
TEST(WsCodec, ClientHandshakeOffersCompression) {
  {
    ScriptedConnection c;
    c.answer = [](const std::string& sent) { return std::deque<std::string>{upgrade_answer(sent)}; };
    ASSERT_TRUE(ws_client_handshake_checked(c, "h", "/p", 64 * 1024, true).ok);
    EXPECT_NE(c.sent.find("\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Extensions: permessage-deflate; "
                          "server_no_context_takeover; client_no_context_takeover\r\n\r\n"),
              std::string::npos)
        << c.sent;
  }
  const std::string ext = "Sec-WebSocket-Extensions: ";
  struct Case {
    const char* name;
    std::string lines;  // extension lines of the 101 answer
    bool ok, compressed;
    std::string error;
  };
  // The server must promise to drop its context after each message, so a bare permessage-deflate
  // fails. It may leave out client_no_context_takeover and may limit its own window, but may not
  // name a client window or add another extension. In the error, values from several lines are
  // joined by a comma, a control byte becomes a question mark and the text is cut: 1 + 1 + 118 =
  // 120 characters.
  const std::vector<Case> cases = {
      {"an older relay: no extension", "", true, false, ""},
      {"agreed as offered", ext + "permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n", true,
       true, ""},
      {"agreed, the server's window limited", ext + "permessage-deflate; server_no_context_takeover; server_max_window_bits=10\r\n",
       true, true, ""},
      {"an empty extension line", ext + "\r\n", true, false, ""},
      {"the server keeps its context", ext + "permessage-deflate\r\n", false, false,
       "extension non conforme à l'offre : permessage-deflate"},
      {"a client window never offered", ext + "permessage-deflate; server_no_context_takeover; client_max_window_bits=9\r\n",
       false, false, "extension non conforme à l'offre : permessage-deflate; server_no_context_takeover; client_max_window_bits=9"},
      {"another extension beside it, on a second line",
       ext + "permessage-deflate; server_no_context_takeover\r\n" + ext + "x-other\r\n", false, false,
       "extension non conforme à l'offre : permessage-deflate; server_no_context_takeover, x-other"},
      {"a value not fit for a log line", ext + "x\x01" + std::string(200, 'y') + "\r\n", false, false,
       "extension non conforme à l'offre : x?" + std::string(118, 'y')},
  };
  for (const Case& c : cases) {
    ScriptedConnection conn;
    conn.answer = [&](const std::string& sent) {
      return std::deque<std::string>{upgrade_answer(sent, "HTTP/1.1 101 x", c.lines)};
    };
    const WsClientHandshake r = ws_client_handshake_checked(conn, "h", "/p", 64 * 1024, true);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.compressed, c.compressed) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST(WsCodec, ClientHandshakeKeepsFirstFrameAsPendingInput) {
  const std::string frame = ws_encode_frame(1, R"({"action":"start"})");
  ScriptedConnection c;
  c.answer = [&](const std::string& sent) {
    // The first chunk holds the head, one whole frame and 3 bytes of the next; the last chunk has
    // the rest. Whatever the handshake reads past the blank line has to stay available to
    // ws_recv_frame.
    return std::deque<std::string>{upgrade_answer(sent) + frame + frame.substr(0, 3), frame.substr(3)};
  };
  ASSERT_TRUE(ws_client_handshake(c, "h", "/p"));
  for (int i = 0; i < 2; ++i) {
    WsReadResult r = ws_recv_frame(c, kBound);
    ASSERT_EQ(r.kind, WsReadResult::Frame);
    EXPECT_EQ(r.payload, R"({"action":"start"})");
  }
  // Both frames are used up, so a third read that found data would mean bytes had been kept twice.
  EXPECT_EQ(ws_recv_frame(c, kBound).kind, WsReadResult::Closed);
}

TEST(WsCodec, ClientHandshakeConnectionFailuresThrow) {
  // The receive fails inside the head, which throws. An orderly close at such a point counts as
  // refused instead, as in the case table above.
  ScriptedConnection reset({"HTTP/1.1 101"});
  reset.fail_at_end = true;
  try {
    ws_client_handshake(reset, "h", "/p");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "scripted failure");
  }
  // A reply is already waiting, so the exception can only come from the failed send.
  ScriptedConnection nosend({"HTTP/1.1 101 OK\r\n\r\n"});
  nosend.fail_send = true;
  EXPECT_THROW(ws_client_handshake(nosend, "h", "/p"), std::runtime_error);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// One frame with every header bit chosen: FIN, RSV bits, opcode, masking.
std::string raw_frame(int opcode, const std::string& payload, bool fin = true, bool mask = true, int rsv = 0) {
  std::string f;
  // rsv is a 3-bit number: 4 sets RSV1 (0x40), 2 RSV2, 1 RSV3. So FIN, rsv 4 and opcode 1 give
  // 0xC1. Nothing is checked, so a frame that breaks the rules can be built as well.
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
  const size_t n = payload.size();
  // m is joined to the length byte: a masked 5-byte payload gives 0x85. Where char is signed, the
  // high bits this sets are dropped by the cast.
  const char m = mask ? '\x80' : 0;
  if (n <= 125) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  const std::string key = "\x11\x22\x33\x44";
  if (mask) f += key;
  for (size_t i = 0; i < n; ++i) f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

// What one read gave: "D1:<payload>" / "D2:..." (data), "C9:<payload>"
// (control), "F<code>" (fail), "closed".
std::string describe(const WsMessage& m) {
  switch (m.kind) {
    case WsMessage::Data: return "D" + std::to_string(m.opcode) + ":" + m.payload;
    case WsMessage::Control: return "C" + std::to_string(m.opcode) + ":" + m.payload;
    case WsMessage::Fail: return "F" + std::to_string(m.code);
    case WsMessage::Closed: return "closed";
  }
  return "?";
}

std::vector<std::string> read_messages(const std::string& stream, WsPeer peer, size_t bound, size_t max_read,
                                       bool compression = false) {
  ScriptedConnection c({stream}, max_read);
  WsMessageReader r(c, peer, bound);
  r.allow_compressed(compression);
  std::vector<std::string> out;
  for (;;) {
    // Reads until the reader gives closed or a failure, which is kept as the last entry. The first
    // letter is enough to tell a failure, since data starts with D and control with C.
    out.push_back(describe(r.next()));
    if (out.back() == "closed" || out.back()[0] == 'F') return out;
  }
}

// Frame sequences from a client, with what the service must make of them.
TEST(WsMessages, FrameSequencesFromAClient) {
  const std::string euro = "\xE2\x82\xAC";  // U+20AC in three bytes
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> expect;
  };
  // Close codes here are 1002 for a broken rule, 1007 for bad text and 1009 for too much data. The
  // bound of 128 counts the whole message: fragments of 64 + 64 pass, 64 + 65 fail. A control
  // frame between fragments comes out first, and a message whose last fragment never arrives is
  // not given at all.
  const std::vector<Case> cases = {
      {"one text frame", raw_frame(1, "hi"), {"D1:hi", "closed"}},
      {"text in three fragments", raw_frame(1, "a", false) + raw_frame(0, "b", false) + raw_frame(0, "c"),
       {"D1:abc", "closed"}},
      {"binary in fragments", raw_frame(2, "\xff", false) + raw_frame(0, "\xfe"), {"D2:\xff\xfe", "closed"}},
      {"ping between fragments is answered at once",
       raw_frame(1, "st", false) + raw_frame(9, "p") + raw_frame(0, "art"), {"C9:p", "D1:start", "closed"}},
      {"empty fragments", raw_frame(1, "", false) + raw_frame(0, "") + raw_frame(1, "x"), {"D1:", "D1:x", "closed"}},
      {"character split across fragments", raw_frame(1, euro.substr(0, 1), false) + raw_frame(0, euro.substr(1)),
       {"D1:" + euro, "closed"}},
      {"binary is not checked as text", raw_frame(2, "\xc0\xaf"), {"D2:\xc0\xaf", "closed"}},
      {"RSV1 without an extension", raw_frame(1, "x", true, true, 4), {"F1002"}},
      {"RSV3 on a ping", raw_frame(9, "", true, true, 1), {"F1002"}},
      {"reserved data opcode", raw_frame(3, "x"), {"F1002"}},
      {"reserved control opcode", raw_frame(11, ""), {"F1002"}},
      {"continuation with nothing to continue", raw_frame(0, "x"), {"F1002"}},
      {"new text inside a fragmented message", raw_frame(1, "a", false) + raw_frame(1, "b"), {"F1002"}},
      {"fragmented ping", raw_frame(9, "a", false), {"F1002"}},
      {"ping of 126 bytes", raw_frame(9, std::string(126, 'p')), {"F1002"}},
      {"unmasked client frame", raw_frame(1, R"({"action":"start"})", true, false), {"F1002"}},
      {"bad UTF-8", raw_frame(1, "ok\xff"), {"F1007"}},
      {"surrogate in UTF-8", raw_frame(1, "\xed\xa0\x80"), {"F1007"}},
      {"bad UTF-8 in a later fragment", raw_frame(1, "ok", false) + raw_frame(0, "\xc0\xaf"), {"F1007"}},
      {"text ends inside a character", raw_frame(1, euro.substr(0, 2)), {"F1007"}},
      {"message at the bound", raw_frame(1, std::string(64, 'a'), false) + raw_frame(0, std::string(64, 'b')),
       {"D1:" + std::string(64, 'a') + std::string(64, 'b'), "closed"}},
      {"fragments over the bound", raw_frame(1, std::string(64, 'a'), false) + raw_frame(0, std::string(65, 'b')),
       {"F1009"}},
      {"one frame over the bound", raw_frame(2, std::string(129, 'a')), {"F1009"}},
      {"close mid-message", raw_frame(1, "a", false) + raw_frame(8, "\x03\xe8"), {"C8:\x03\xe8", "closed"}},
      {"stream ends mid-frame", raw_frame(1, "hello").substr(0, 5), {"closed"}},
  };
  for (const Case& c : cases) {
    // Each stream is read byte by byte, in sevens and in one go; the result must not depend on how
    // the bytes arrive.
    for (size_t step : {size_t{1}, size_t{7}, SIZE_MAX})
      EXPECT_EQ(read_messages(c.stream, WsPeer::Client, 128, step), c.expect) << c.name << ", reads of " << step;
  }
}

// The masked compressed frame a client writes: RSV1 set, masked like any
// other, read back by a server's reader that agreed to compression.
TEST(WsMessages, MaskedCompressedFrameReadBack) {
  const std::string text(400, 'k');
  ScriptedConnection out;
  ws_send_compressed_frame_masked(out, WS_TEXT, pmd_deflate(text));
  // A plain frame after the compressed one shows that RSV1 is judged for each message, not once
  // for the link.
  ws_send_frame_masked(out, WS_TEXT, "plain");
  EXPECT_EQ(static_cast<unsigned char>(out.sent[0]), 0xC1);  // FIN, RSV1, text
  EXPECT_EQ(static_cast<unsigned char>(out.sent[1]) & 0x80, 0x80);
  EXPECT_EQ(read_messages(out.sent, WsPeer::Client, 1024, 3, true),
            (std::vector<std::string>{"D1:" + text, "D1:plain", "closed"}));
}

// Compressed messages once compression is agreed: RSV1 on a message's first
// frame only, inflated within the same bound, checked as text once inflated.
TEST(WsMessages, CompressedMessagesFromAClient) {
  const std::string json = R"({"action":"score","corner":"A","field":"pts","delta":1,"note":")" +
                           std::string(200, 'x') + R"("})";
  const std::string z = pmd_deflate(json);
  // Guards the test's own sample: the run of 200 x's should make the text shrink.
  ASSERT_LT(z.size(), json.size());
  const std::string bomb = pmd_deflate(std::string(100000, 'a'));  // inflates far past the bound
  // The frame itself stays well within the 1024 bound used below, so F1009 can only come from the
  // inflated size.
  ASSERT_LT(bomb.size(), 400u);
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> expect;
  };
  // The cuts at 5 and 14 fall in the compressed bytes, so the fragments have to be joined before
  // or while inflating. RSV1 belongs on the first fragment alone. Data that cannot be inflated
  // fails with 1007, the same code as text that is not UTF-8.
  const std::vector<Case> cases = {
      {"one compressed text", raw_frame(1, z, true, true, 4), {"D1:" + json, "closed"}},
      {"compressed text in fragments, RSV1 on the first only",
       raw_frame(1, z.substr(0, 5), false, true, 4) + raw_frame(0, z.substr(5, 9), false) + raw_frame(0, z.substr(14)),
       {"D1:" + json, "closed"}},
      {"plain and compressed messages mixed", raw_frame(1, "hi") + raw_frame(1, z, true, true, 4) + raw_frame(1, "yo"),
       {"D1:hi", "D1:" + json, "D1:yo", "closed"}},
      {"a ping inside a compressed message",
       raw_frame(1, z.substr(0, 3), false, true, 4) + raw_frame(9, "p") + raw_frame(0, z.substr(3)),
       {"C9:p", "D1:" + json, "closed"}},
      {"RSV1 on a continuation", raw_frame(1, z.substr(0, 3), false, true, 4) + raw_frame(0, z.substr(3), true, true, 4),
       {"F1002"}},
      {"RSV1 on a ping", raw_frame(9, "", true, true, 4), {"F1002"}},
      {"RSV2 with compression agreed", raw_frame(1, "x", true, true, 2), {"F1002"}},
      {"inflates past the bound", raw_frame(1, bomb, true, true, 4), {"F1009"}},
      {"not compressed data", raw_frame(1, "\xff\xff\xff\xff", true, true, 4), {"F1007"}},
      {"inflates to text that is not UTF-8", raw_frame(1, pmd_deflate(std::string(100, 'a') + "\xff"), true, true, 4),
       {"F1007"}},
      {"compressed binary is not checked as text",
       raw_frame(2, pmd_deflate(std::string(100, '\xc0')), true, true, 4), {"D2:" + std::string(100, '\xc0'), "closed"}},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, SIZE_MAX})
      EXPECT_EQ(read_messages(c.stream, WsPeer::Client, 1024, step, true), c.expect) << c.name << ", reads of " << step;
  }
  // Without the agreement, the same compressed frame breaks the rules.
  EXPECT_EQ(read_messages(raw_frame(1, z, true, true, 4), WsPeer::Client, 1024, SIZE_MAX),
            (std::vector<std::string>{"F1002"}));
}

// What the service writes for a page that agreed: compressed frames for long
// messages, plain ones for short messages, both read back by a reader.
TEST(WsMessages, EncodedMessagesReadBack) {
  const std::string long_text(300, 'q'), short_text = R"({"action":"pong"})";
  const std::string stream = ws_encode_message(WS_TEXT, long_text, 15) + ws_encode_message(WS_TEXT, short_text, 15) +
                             ws_encode_message(WS_TEXT, long_text, 0);
  EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0xC1);  // FIN, RSV1, text
  // Two long texts written plain would already take 600 bytes, so staying below that shows that
  // compression took place.
  EXPECT_LT(stream.size(), 2 * long_text.size());
  // The frames are unmasked, so the reader has to be told that its peer is a server.
  EXPECT_EQ(read_messages(stream, WsPeer::Server, 1024, 5, true),
            (std::vector<std::string>{"D1:" + long_text, "D1:" + short_text, "D1:" + long_text, "closed"}));
}

TEST(WsMessages, FramesFromAServerMustNotBeMasked) {
  EXPECT_EQ(read_messages(raw_frame(1, "x", true, false), WsPeer::Server, 128, SIZE_MAX),
            (std::vector<std::string>{"D1:x", "closed"}));
  EXPECT_EQ(read_messages(raw_frame(1, "x", true, true), WsPeer::Server, 128, SIZE_MAX),
            (std::vector<std::string>{"F1002"}));
}

TEST(WsMessages, BadTextFailsBeforeTheRestOfItsFrameArrives) {
  // The first piece holds a bad byte; the rest of the frame never comes. The
  // verdict is 1007, not a wait for the end (which here would read "closed").
  const std::string frame = raw_frame(1, "ab\xff" + std::string(100, 'c'));
  // Two header bytes, four key bytes and three payload bytes: the 103-byte payload stops right
  // after its bad third byte.
  ScriptedConnection c({frame.substr(0, 2 + 4 + 3)});
  WsMessageReader r(c, WsPeer::Client, 1 << 20);
  EXPECT_EQ(describe(r.next()), "F1007");
  // And across fragments: the bad byte in fragment one fails before fragment two.
  ScriptedConnection d({raw_frame(1, "\xc3\x28", false)});
  // 0xC3 opens a two-byte character and 0x28 cannot continue it. FIN is clear and nothing follows,
  // so the verdict has to come from this fragment.
  WsMessageReader rd(d, WsPeer::Client, 1 << 20);
  EXPECT_EQ(describe(rd.next()), "F1007");
}

TEST(WsMessages, CloseReplies) {
  struct Case {
    std::string received, reply;
  };
  // A close payload starts with its code in two big-endian bytes: 03 E8 is 1000. An acceptable
  // code is returned without its reason, and an empty payload gets an empty reply. A code that may
  // not be sent, a single byte or a reason that is not UTF-8 gets 03 EA, which is 1002.
  const Case cases[] = {
      {"", ""},
      {std::string("\x03\xe8") + "bye", std::string("\x03\xe8")},
      {std::string("\x03\xe9"), std::string("\x03\xe9")},  // 1001
      {std::string("\x03\xeb"), std::string("\x03\xeb")},  // 1003
      {std::string("\x03\xf3"), std::string("\x03\xf3")},  // 1011
      {std::string("\x0b\xb8"), std::string("\x0b\xb8")},  // 3000
      {std::string("\x13\x87"), std::string("\x13\x87")},  // 4999
      {std::string("\x03"), std::string("\x03\xea")},      // one byte: 1002
      {std::string("\x03\xec"), std::string("\x03\xea")},  // 1004: 1002
      {std::string("\x03\xed"), std::string("\x03\xea")},  // 1005 never on the wire
      {std::string("\x03\xee"), std::string("\x03\xea")},  // 1006 never on the wire
      {std::string("\x03\xf7"), std::string("\x03\xea")},  // 1015 never on the wire
      {std::string("\x03\xe7"), std::string("\x03\xea")},  // 999
      {std::string("\x07\xcf"), std::string("\x03\xea")},  // 1999
      {std::string("\x13\x88"), std::string("\x03\xea")},  // 5000
      {std::string("\x03\xe8\xff"), std::string("\x03\xea")},  // reason not UTF-8
  };
  for (const Case& c : cases) {
    const std::string got = ws_close_reply(c.received);
    EXPECT_EQ(got, c.reply) << "received " << c.received.size() << " bytes";
  }
}

}  // namespace
}  // namespace tavrin
