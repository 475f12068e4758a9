// The relay node's parsers: WebSocket frames and messages from a byte buffer,
// Redis replies, the Redis address, the key digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "relaynode/frames.h"
#include "relaynode/node.h"
#include "relaynode/resp.h"
#include "relay/relay_client.h"
#include "util/json_text.h"
#include "ws/ws_codec.h"
#include "ws/ws_deflate.h"

using namespace tavrin::relaynode;
using tavrin::relay_keys_message;
using tavrin::relay_watch_key;

namespace {

// A client frame: FIN/RSV/opcode byte, masked with a fixed key, with the length form the size asks for.
std::string client_frame(unsigned char first, const std::string& payload, bool masked = true) {
  // The first byte goes in as given, so a test can build frames that break the rules. 0x81 is a
  // final text frame, 0x01 the first fragment of a text, 0x80 the last continuation, and 0xC1 a
  // final text with RSV1 set.
  std::string f(1, static_cast<char>(first));
  const unsigned char m = masked ? 0x80 : 0;
  const size_t n = payload.size();
  // A length up to 125 fits in the second byte. There, 126 announces two length bytes and 127
  // announces eight, high byte first: a payload of 300 gives 126, 1, 44.
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 255);
  } else {
    f += static_cast<char>(m | 127);
    // The cast to 64 bits matters where size_t has 32: a shift by 56 would be undefined there.
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 255);
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  // Masking is an XOR with the key repeated every four bytes. An unmasked frame carries no key and
  // its payload as it is.
  for (size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  return f;
}

// A connection over bytes given beforehand, keeping what is sent on it: the
// console's writer and reader without a socket.
class BytesConnection final : public tavrin::Connection {
 public:
  explicit BytesConnection(std::string in = {}) : in_(std::move(in)) {}
  // Reports success every time, so a writer under test does not meet a failed send.
  bool send_all(const void* data, size_t n) override {
    sent.append(static_cast<const char*>(data), n);
    return true;
  }
  void close() override {}
  bool closed() const override { return false; }
  std::string sent;

 protected:
  // Hands out at most n bytes and removes them from the front. Once the input is used up it
  // returns 0, which reads as an ended stream, so a reader that asks for too much gets an end and
  // does not block.
  ssize_t recv_raw(void* buf, size_t n) override {
    const size_t k = std::min(n, in_.size());
    std::memcpy(buf, in_.data(), k);
    in_.erase(0, k);
    return static_cast<ssize_t>(k);
  }

 private:
  std::string in_;
};

// For input that is exactly one whole frame: `used` must cover every byte. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value, so after a failure the caller
// still goes on with whatever is in f.
Frame parse_one(const std::string& bytes, size_t max = 1 << 20) {
  Frame f;
  size_t used = 0;
  EXPECT_EQ(parse_frame(bytes, max, f, used), FrameParse::Ok);
  EXPECT_EQ(used, bytes.size());
  return f;
}

}  // namespace

TEST(RelayFrames, ReadsEachLengthFormAndWaitsForEveryMissingByte) {
  // 125 and 126, then 65535 and 65536, stand on either side of a change of length form. 0 gives a
  // frame that is header and key only. The largest stays under the 1 << 20 bound used here.
  for (size_t n : {0u, 5u, 125u, 126u, 65535u, 65536u, 70000u}) {
    const std::string payload(n, 'x');
    const std::string bytes = client_frame(0x81, payload);
    Frame f = parse_one(bytes);
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.opcode, 1);
    EXPECT_EQ(f.payload, payload) << n;
    // Every shorter prefix: nothing yet.
    for (size_t cut : {size_t{0}, size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
      Frame g;
      size_t used = 0;
      EXPECT_EQ(parse_frame(std::string_view(bytes).substr(0, cut), 1 << 20, g, used), FrameParse::Incomplete) << n << "/" << cut;
    }
  }
  // Two frames back to back: the first one only.
  const std::string two = client_frame(0x81, "ab") + client_frame(0x89, "p");
  Frame f;
  size_t used = 0;
  ASSERT_EQ(parse_frame(two, 100, f, used), FrameParse::Ok);
  EXPECT_EQ(f.payload, "ab");
  // The ping takes 2 header bytes, 4 key bytes and 1 payload byte, so 7 of the 15 bytes must be
  // left for the next call.
  EXPECT_EQ(used, two.size() - 7);
}

TEST(RelayFrames, RefusesFromTheHeaderAlone) {
  struct Case {
    const char* what;
    std::string bytes;
    FrameParse want;
  };
  // 0xFF is the mask bit plus 127, so the next eight bytes are the length. The byte set at index 3
  // has four bytes after it, which makes 256^4.
  std::string huge = "\x81\xFF";
  for (int i = 0; i < 8; ++i) huge += i == 3 ? '\x01' : '\0';  // 2^32 bytes claimed, none sent
  std::string top_bit = "\x81\xFF\x80";
  // The zeros are appended by count, because a NUL inside the literal would end the string there.
  top_bit.append(7, '\0');
  const Case cases[] = {
      {"a length over the bound, only its header sent", huge, FrameParse::TooLarge},
      {"the bound exceeded by one", client_frame(0x81, std::string(101, 'x')), FrameParse::TooLarge},
      {"a control frame over 125 bytes", client_frame(0x89, std::string(126, 'x')), FrameParse::Bad},
      {"a fragmented control frame", client_frame(0x09, "x"), FrameParse::Bad},
      {"a 64-bit length with its top bit set", top_bit, FrameParse::Bad},
  };
  for (const auto& c : cases) {
    Frame f;
    size_t used = 0;
    // With a bound of 100, the 126-byte ping and the length with its top bit set are over it too,
    // yet they must give Bad: the rules on form come ahead of the size bound.
    EXPECT_EQ(parse_frame(c.bytes, 100, f, used), c.want) << c.what;
  }
}

TEST(RelayMessages, JoinsFragmentsAndEndsBrokenStreamsWithTheirCode) {
  // The bound of 10 is for the joined message; the six bytes below stay within it.
  MessageAssembler a(10);
  // Text in three fragments with a ping between them.
  EXPECT_EQ(a.on_frame(parse_one(client_frame(0x01, "ab")), true).event, MessageAssembler::Event::None);
  // The ping is reported at once and leaves the half-built text as it was, so "ab" is still there
  // when "cd" comes.
  auto ping = a.on_frame(parse_one(client_frame(0x89, "p")), true);
  EXPECT_EQ(ping.event, MessageAssembler::Event::Ping);
  EXPECT_EQ(ping.data, "p");
  EXPECT_EQ(a.on_frame(parse_one(client_frame(0x00, "cd")), true).event, MessageAssembler::Event::None);
  auto m = a.on_frame(parse_one(client_frame(0x80, "ef")), true);
  EXPECT_EQ(m.event, MessageAssembler::Event::Message);
  // The opcode is that of the first fragment; the continuations carry 0.
  EXPECT_EQ(m.opcode, 1);
  EXPECT_EQ(m.data, "abcdef");

  // The code is two bytes, high byte first: 0x03 0xE8 is 3 * 256 + 232 = 1000, and the rest is the
  // reason. The literal is split because "b" is a hex digit and would be drawn into the \xE8
  // escape.
  auto close = MessageAssembler(10).on_frame(parse_one(client_frame(0x88, std::string("\x03\xE8", 2) + "bye")), true);
  EXPECT_EQ(close.event, MessageAssembler::Event::Close);
  EXPECT_EQ(close.close_code, 1000);
  EXPECT_EQ(close.data, "bye");

  struct Case {
    const char* what;
    std::vector<std::string> frames;
    bool masked;
    int code;
  };
  const Case cases[] = {
      {"a compressed frame (RSV1), no extension agreed", {client_frame(0xC1, "x")}, true, CLOSE_PROTOCOL},
      {"an unmasked frame from a client", {client_frame(0x81, "x", false)}, false, CLOSE_PROTOCOL},
      {"a continuation with nothing to continue", {client_frame(0x80, "x")}, true, CLOSE_PROTOCOL},
      {"a new message inside a fragmented one", {client_frame(0x01, "x"), client_frame(0x81, "y")}, true, CLOSE_PROTOCOL},
      {"an unknown opcode", {client_frame(0x83, "x")}, true, CLOSE_PROTOCOL},
      {"fragments over the message bound", {client_frame(0x01, "123456"), client_frame(0x80, "78901")}, true, CLOSE_TOO_BIG},
  };
  for (const auto& c : cases) {
    // A new assembler for each row, so one failure cannot affect the next. In the last row 6 + 5 =
    // 11 bytes pass the bound of 10 although each frame is within it.
    MessageAssembler b(10);
    MessageAssembler::Out out;
    for (const auto& f : c.frames) {
      Frame fr;
      size_t used = 0;
      // parse_frame takes each of these frames as well formed. Reserved bits, masking, opcodes and
      // the order of fragments are judged in on_frame, where the failure must come from.
      ASSERT_EQ(parse_frame(f, 100, fr, used), FrameParse::Ok) << c.what;
      out = b.on_frame(std::move(fr), true);
    }
    EXPECT_EQ(out.event, MessageAssembler::Event::Fail) << c.what;
    EXPECT_EQ(out.close_code, c.code) << c.what;
  }
  // 1009 is 3 * 256 + 241, so the bytes are 0x03 0xF1.
  EXPECT_EQ(close_payload(1009, "big"), std::string("\x03\xF1", 2) + "big");
}

// What a peer's frames give once compression is agreed: RSV1 on a message's
// first frame only, inflated within the same bound, and what breaks the rules.
TEST(RelayMessages, CompressedMessagesOnceAgreed) {
  // The run of 300 equal letters lets it shrink to less than half, which is checked next. At 341
  // bytes it also fits the bound of 1000 used below, compressed or plain.
  const std::string text = R"({"action":"score","corner":"A","note":")" + std::string(300, 'n') + R"("})";
  const std::string z = tavrin::pmd_deflate(text);
  ASSERT_LT(z.size(), text.size() / 2);
  const std::string bomb = tavrin::pmd_deflate(std::string(100000, 'a'));  // tiny, inflates far past the bound
  struct Case {
    const char* what;
    std::vector<std::string> frames;
    MessageAssembler::Event event;
    int code;  // Fail: the close code
  };
  // The rows cut z at 7 and 27, so z must have at least 27 bytes: substr throws when it starts
  // past the end. A shorter text may need other cuts.
  const std::vector<Case> cases = {
      {"one compressed text", {client_frame(0xC1, z)}, MessageAssembler::Event::Message, 0},
      {"compressed in fragments, RSV1 on the first, a ping between",
       {client_frame(0x41, z.substr(0, 7)), client_frame(0x89, "p"), client_frame(0x00, z.substr(7, 20)),
        client_frame(0x80, z.substr(27))},
       MessageAssembler::Event::Message, 0},
      {"a plain text still plain", {client_frame(0x81, text)}, MessageAssembler::Event::Message, 0},
      {"RSV1 on a continuation", {client_frame(0x41, z.substr(0, 7)), client_frame(0xC0, z.substr(7))},
       MessageAssembler::Event::Fail, CLOSE_PROTOCOL},
      {"RSV1 on a ping", {client_frame(0xC9, "p")}, MessageAssembler::Event::Fail, CLOSE_PROTOCOL},
      {"RSV1 on a close", {client_frame(0xC8, "")}, MessageAssembler::Event::Fail, CLOSE_PROTOCOL},
      {"RSV2", {client_frame(0xA1, "x")}, MessageAssembler::Event::Fail, CLOSE_PROTOCOL},
      {"inflates past the bound", {client_frame(0xC1, bomb)}, MessageAssembler::Event::Fail, CLOSE_TOO_BIG},
      {"not compressed data", {client_frame(0xC1, "\xff\xff\xff\xff")}, MessageAssembler::Event::Fail, CLOSE_BAD_DATA},
  };
  for (const auto& c : cases) {
    MessageAssembler a(1000);
    // Must be set before the first frame. Without it RSV1 is refused, as the test above shows.
    a.allow_compressed(true);
    MessageAssembler::Out out;
    for (const auto& f : c.frames) {
      out = a.on_frame(parse_one(f), true);
      // Stops at the failure so that a later frame cannot overwrite its code.
      if (out.event == MessageAssembler::Event::Fail) break;
    }
    EXPECT_EQ(out.event, c.event) << c.what;
    if (c.event == MessageAssembler::Event::Message) {
      EXPECT_EQ(out.opcode, 1) << c.what;
      // The compressed rows must give the same text as the plain one, so a caller does not see
      // which form came in.
      EXPECT_EQ(out.data, text) << c.what;
    } else {
      EXPECT_EQ(out.close_code, c.code) << c.what;
    }
    // After a failure the assembler holds nothing of the broken message.
    if (c.event == MessageAssembler::Event::Fail) {
      EXPECT_EQ(a.on_frame(parse_one(client_frame(0x81, "ok")), true).data, "ok") << c.what;
    }
  }
}

// The node's answer to each offer, and that the console's own offer is
// agreed in a form the console keeps to.
TEST(RelayHandshake, CompressionAgreedWhenOffered) {
  // The Sec-WebSocket-Accept value expected below follows from this key alone, so it is the same
  // for every offer. A change here needs a new value there.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // With no context kept on either side, each message is compressed from an empty window and can
  // be inflated without those before it.
  const std::string both = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
  struct Case {
    const char* who;
    std::string offers;
    // The window size agreed for the node's own frames; 0 means that they stay plain.
    int bits;
    std::string extension;  // the answer's Sec-WebSocket-Extensions, "" for none
  };
  const std::vector<Case> cases = {
      {"no offer (an older page, curl)", "", 0, ""},
      {"a browser", "permessage-deflate; client_max_window_bits", 15, both},
      {"the console", tavrin::PMD_CLIENT_OFFER, 15, both},
      {"a small server window asked for", "permessage-deflate; server_max_window_bits=10", 10,
       both + "; server_max_window_bits=10"},
      {"two header lines, the first unusable", "x-webkit-deflate-frame,permessage-deflate", 15, both},
      {"only what the node cannot keep to", "permessage-deflate; server_max_window_bits=8", 0, ""},
  };
  for (const auto& c : cases) {
    // Starts at -1, which no row expects, so an upgrade_answer that left it unset would fail even
    // in the rows that want 0.
    int bits = -1;
    const std::string head = upgrade_answer(key, c.offers, bits);
    EXPECT_EQ(bits, c.bits) << c.who;
    std::string want = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    // Without an agreement the header is left out altogether, and the upgrade still succeeds with
    // 101.
    if (!c.extension.empty()) want += "Sec-WebSocket-Extensions: " + c.extension + "\r\n";
    EXPECT_EQ(head, want + "\r\n") << c.who;
    if (!c.extension.empty()) {
      bool agreed = false;
      // The answer also goes through the console's own check, so a change to the node's wording
      // that the console would refuse fails here.
      EXPECT_TRUE(tavrin::pmd_client_accepts(c.extension, agreed)) << c.who;
      EXPECT_TRUE(agreed) << c.who;
    }
  }
}

// Both ways between the console and the node, compressed: the console's
// masked compressed frame through the node's parser and assembler, and the
// node's frames through the console's reader.
TEST(RelayMessages, CompressedRoundTripWithTheConsole) {
  std::string snapshot = R"({"phase":"running","timeLeft":83.4,"fighters":[)";
  // Every entry ends in a comma, so the "{}" appended after the loop closes the list as valid
  // JSON. The repeated members make the text shrink well.
  for (int i = 0; i < 20; ++i) snapshot += R"({"corner":"A","pts":)" + std::to_string(i) + R"(,"name":"Fighter"},)";
  snapshot += "{}]}";

  BytesConnection up;
  // `up` collects the frame as the console would send it, mask included, and parse_one then
  // requires that it is one whole frame.
  tavrin::ws_send_compressed_frame_masked(up, tavrin::WS_TEXT, tavrin::pmd_deflate(snapshot));
  ASSERT_LT(up.sent.size(), snapshot.size() / 2);
  MessageAssembler node(64 * 1024);
  node.allow_compressed(true);
  auto in = node.on_frame(parse_one(up.sent), true);
  ASSERT_EQ(in.event, MessageAssembler::Event::Message);
  EXPECT_EQ(in.data, snapshot);

  tavrin::MessageFrames frames(snapshot);
  // 0 asks for the plain form, any other number here for a window of that many bits. The
  // references are used to the end of the test, so `frames` must keep each form that it has made.
  const std::string& plain = *frames.frame(0);
  EXPECT_EQ(plain, tavrin::ws_encode_frame(tavrin::WS_TEXT, snapshot));
  const std::string& z15 = *frames.frame(15);
  const std::string& z10 = *frames.frame(10);
  // The cast is needed where char is signed: 0xC1 would be negative there and not match.
  EXPECT_EQ(static_cast<unsigned char>(z15[0]), 0xC1);  // FIN, RSV1, text
  EXPECT_LT(z15.size(), plain.size() / 2);
  // Made once per window size: asked again, the same bytes, not a new compression.
  EXPECT_EQ(frames.frame(15).get(), &z15);
  // made() is asked for a size that already exists and must give that same object.
  EXPECT_EQ(frames.made(10).get(), &z10);
  // A short message is plain whatever was agreed.
  tavrin::MessageFrames short_one(R"({"action":"pong"})");
  // Even with 15 bits asked for, the result must equal the plain encoding byte for byte.
  EXPECT_EQ(*short_one.frame(15), tavrin::ws_encode_frame(tavrin::WS_TEXT, R"({"action":"pong"})"));

  // One stream mixes both window sizes and plain frames. The reader is not told which comes next:
  // RSV1 marks the compressed ones, and each inflates on its own.
  BytesConnection down(z15 + z10 + plain + *short_one.frame(15));
  tavrin::WsMessageReader reader(down, tavrin::WsPeer::Server, 64 * 1024);
  reader.allow_compressed(true);
  // In the order of the stream: z15, z10 and plain all carry the snapshot, then comes the short
  // message.
  for (const std::string& want : {snapshot, snapshot, snapshot, std::string(R"({"action":"pong"})")}) {
    const tavrin::WsMessage m = reader.next();
    ASSERT_EQ(m.kind, tavrin::WsMessage::Data) << m.why;
    EXPECT_EQ(m.payload, want);
  }
}

TEST(RelayResp, ParsesRepliesWholeOrNotAtAll) {
  // The last count is 5 because the CR and LF inside the text are counted: h, e, CR, LF, l. A
  // parser that looked for the line end instead would stop after "he".
  const std::string msg = "*3\r\n$7\r\nmessage\r\n$12\r\ntavrin:rooms\r\n$5\r\nhe\r\nl\r\n";
  RespValue v;
  size_t used = 0;
  ASSERT_EQ(resp_parse(msg, v, used), RespParse::Ok);
  EXPECT_EQ(used, msg.size());
  ASSERT_EQ(v.type, RespValue::Array);
  ASSERT_EQ(v.items.size(), 3u);
  EXPECT_EQ(v.items[1].str, "tavrin:rooms");
  EXPECT_EQ(v.items[2].str, "he\r\nl");  // a bulk string holds any bytes
  // Every prefix, from the empty one to one byte short, must ask for more bytes. This is what lets
  // a caller parse again from the start as data arrives.
  for (size_t cut = 0; cut < msg.size(); ++cut) {
    RespValue w;
    EXPECT_EQ(resp_parse(std::string_view(msg).substr(0, cut), w, used), RespParse::Incomplete) << cut;
  }
  struct Case {
    std::string bytes;
    RespParse want;
    RespValue::Type type;
  };
  // The type column counts only in rows that expect Ok. "$3" must be followed by CR LF straight
  // after its three bytes, the huge length is refused without waiting for its bytes, and the last
  // row shows that the nesting of arrays has a limit.
  const Case cases[] = {
      {"+PONG\r\n", RespParse::Ok, RespValue::Simple},
      {"-WRONGPASS invalid\r\n", RespParse::Ok, RespValue::Error},
      {":42\r\n", RespParse::Ok, RespValue::Integer},
      {"$-1\r\n", RespParse::Ok, RespValue::Nil},
      {"*0\r\n", RespParse::Ok, RespValue::Array},
      {"$3\r\nabcX\n", RespParse::Bad, RespValue::Nil},
      {"$99999999999\r\n", RespParse::Bad, RespValue::Nil},
      {":12a\r\n", RespParse::Bad, RespValue::Nil},
      {"?x\r\n", RespParse::Bad, RespValue::Nil},
      {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", RespParse::Bad, RespValue::Nil},
  };
  for (const auto& c : cases) {
    RespValue w;
    EXPECT_EQ(resp_parse(c.bytes, w, used), c.want) << c.bytes;
    if (c.want == RespParse::Ok) {
      EXPECT_EQ(w.type, c.type) << c.bytes;
    }
  }
  // Each argument goes with its byte count, so an empty one is kept as "$0" and an empty line and
  // does not vanish from the command.
  EXPECT_EQ(resp_command({"PUBLISH", "a", ""}), "*3\r\n$7\r\nPUBLISH\r\n$1\r\na\r\n$0\r\n\r\n");
}

TEST(RelayResp, ReadsTheAdminsRedisAddress) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    int port;
    const char* user;
    const char* password;
    int db;
  };
  // %40 becomes "@" in the password without being taken for the one before the host. A single word
  // before "@" is the password and not the user, a missing port gives 6379, and "/2" picks the
  // database. "rediss" turns TLS on.
  const Case cases[] = {
      {"redis://127.0.0.1:6380", true, false, "127.0.0.1", 6380, "", "", 0},
      {"redis://:s3cr%40t@cache.example.org:6379", true, false, "cache.example.org", 6379, "", "s3cr@t", 0},
      {"rediss://relay:pw@cache:6390/2", true, true, "cache", 6390, "relay", "pw", 2},
      {"redis://pw@cache", true, false, "cache", 6379, "", "pw", 0},
      {"redis://[::1]:6381", true, false, "::1", 6381, "", "", 0},
      {"http://cache:6379", false, false, "", 0, "", "", 0},
      {"redis://cache:0", false, false, "", 0, "", "", 0},
      {"redis://cache:70000", false, false, "", 0, "", "", 0},
      {"redis://:pw@:6379", false, false, "", 0, "", "", 0},
      {"redis://cache:6379/99", false, false, "", 0, "", "", 0},
      {"redis://:bad%zz@cache:6379", false, false, "", 0, "", "", 0},
      {"redis://ca che:6379", false, false, "", 0, "", "", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_redis_url(c.url);
    ASSERT_EQ(a.has_value(), c.ok) << c.url;
    // The ASSERT above has matched the result with the row, so this skips only addresses that were
    // meant to be refused.
    if (!a) continue;
    EXPECT_EQ(a->tls, c.tls) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->user, c.user) << c.url;
    EXPECT_EQ(a->password, c.password) << c.url;
    EXPECT_EQ(a->db, c.db) << c.url;
  }
}

TEST(RelayKeys, DigestIsTheHexSha256) {
  // Digests are compared as text, so the lower-case form and the length of 64 digits are part of
  // what is fixed here.
  EXPECT_EQ(key_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RelayKeys, TheConsoleNamesItsWatchingKeyByTheDigestTheNodeComputes) {
  const std::string tok = "abcdefghijklmnopqrstuvwxyz012345";
  const std::string watch = relay_watch_key(tok);
  // 32 bytes in base64url without padding: 256 bits at 6 a character, rounded up, make 43. None of
  // these characters needs escaping in a URL.
  EXPECT_EQ(watch.size(), 43u);
  EXPECT_EQ(watch.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(watch.find(tok), std::string::npos);
  // The key follows from the token, so another token must give another watching key.
  EXPECT_NE(relay_watch_key(tok + "x"), watch);
  auto m = tavrin::parse_json_object(relay_keys_message(tok));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["action"], "relayKeys");
  EXPECT_EQ((*m)["keys"][0]["role"], "watch");
  // key_digest is the node's function and the message is the console's. If the two differed, the
  // node could not match the watching key a viewer brings with the digest it was told.
  EXPECT_EQ((*m)["keys"][0]["digest"], key_digest(watch));
  // The message names the digest only, never a key.
  EXPECT_EQ(relay_keys_message(tok).find(watch), std::string::npos);
  // The token is looked for as well as the watching key, since it must not travel in this message
  // either.
  EXPECT_EQ(relay_keys_message(tok).find(tok), std::string::npos);
}
