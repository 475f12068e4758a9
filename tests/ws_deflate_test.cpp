// Compressed WebSocket messages: which offers the server takes and what it
// answers, which answers a client keeps to, and compression and inflation
// against zlib's own streams, within their bounds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "ws/ws_deflate.h"

namespace tavrin {
namespace {

// Serves both sides below: the server's answer to an accepted offer starts with exactly this text,
// and the client must accept it as an answer.
constexpr const char* kBoth = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

TEST(WsDeflate, ServerChoosesAmongOffers) {
  struct Case {
    const char* name;
    std::string offers;
    int bits;              // 0: nothing agreed
    std::string response;  // "" with nothing agreed
  };
  // A std::string copy, because the table joins it with literals by +, which two char pointers do
  // not allow.
  const std::string b = kBoth;
  // A comma starts a new offer and a semicolon a new parameter of the same offer. In the case with
  // three offers, foo is no known extension and a server window of 8 bits is declined, so the
  // third offer wins with 11. A client window is accepted with or without a value and never
  // echoed, but a malformed value such as 09 still spoils its offer.
  const std::vector<Case> cases = {
      {"no offer", "", 0, ""},
      {"what browsers send", "permessage-deflate; client_max_window_bits", 15, b},
      {"bare offer", "permessage-deflate", 15, b},
      {"names in any case, spaces around", "  Permessage-Deflate ;Client_No_Context_Takeover  ", 15, b},
      {"server window asked for", "permessage-deflate; server_max_window_bits=10", 10, b + "; server_max_window_bits=10"},
      {"quoted window value", "permessage-deflate; server_max_window_bits=\"12\"", 12, b + "; server_max_window_bits=12"},
      {"client window with a value", "permessage-deflate; client_max_window_bits=9", 15, b},
      {"another extension only", "x-webkit-deflate-frame", 0, ""},
      {"first usable offer taken",
       "foo; bar=1, permessage-deflate; server_max_window_bits=8, permessage-deflate; server_max_window_bits=11", 11,
       b + "; server_max_window_bits=11"},
      {"a broken offer does not spoil the next", "permessage-deflate; =x, permessage-deflate", 15, b},
      {"unknown parameter", "permessage-deflate; level=9", 0, ""},
      {"repeated parameter", "permessage-deflate; client_no_context_takeover; client_no_context_takeover", 0, ""},
      {"value on a flag", "permessage-deflate; server_no_context_takeover=1", 0, ""},
      {"server window without a value", "permessage-deflate; server_max_window_bits", 0, ""},
      {"window out of range", "permessage-deflate; server_max_window_bits=16", 0, ""},
      {"window with a leading zero", "permessage-deflate; client_max_window_bits=09", 0, ""},
      {"window of 8 bits for the server", "permessage-deflate; server_max_window_bits=8", 0, ""},
      {"unterminated quote", "permessage-deflate; server_max_window_bits=\"12", 0, ""},
  };
  for (const Case& c : cases) {
    const PmdAgreement a = pmd_negotiate(c.offers);
    EXPECT_EQ(a.server_window_bits, c.bits) << c.name;
    EXPECT_EQ(a.response, c.response) << c.name;
    EXPECT_EQ(a.agreed(), c.bits != 0) << c.name;
  }
}

TEST(WsDeflate, ClientKeepsOnlyToAnswersItCanFollow) {
  struct Case {
    const char* name;
    std::string answer;
    // Two separate verdicts: an empty answer is fine (ok) although it leaves the connection
    // uncompressed (not agreed).
    bool ok, agreed;
  };
  const std::vector<Case> cases = {
      {"no extension", "", true, false},
      {"both without context", kBoth, true, true},
      {"server without context, its window limited", "permessage-deflate; server_no_context_takeover; server_max_window_bits=10",
       true, true},
      {"server keeps its context", "permessage-deflate; client_no_context_takeover", false, false},
      {"a client window never offered", "permessage-deflate; server_no_context_takeover; client_max_window_bits=10", false,
       false},
      {"an extension never offered", "x-other", false, false},
      {"two extensions", std::string(kBoth) + ", x-other", false, false},
      {"broken answer", "permessage-deflate; ;", false, false},
  };
  for (const Case& c : cases) {
    // Starts as true so that the cases expecting false fail if the function leaves its output
    // untouched.
    bool agreed = true;
    EXPECT_EQ(pmd_client_accepts(c.answer, agreed), c.ok) << c.name;
    EXPECT_EQ(agreed, c.agreed) << c.name;
  }
}

// zlib's own raw inflater for the bytes compressed here, and its deflater for
// bytes a peer might send (ending with a final block, which peers may do).
std::string zlib_inflate(const std::string& z) {
  // Zeroed first because inflateInit2 reads the allocator fields, where null selects zlib's own,
  // and the input pointer.
  z_stream s{};
  // A negative window means raw deflate data without a zlib header. 15 bits is the largest window,
  // so it also reads streams made with 9 or 12.
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  // A compressed message travels without the empty stored block that ends a sync flush, so its
  // four bytes are put back here. The explicit length keeps the zero bytes. The 1 MiB output has
  // ample room for the longest text passed in, 73260 bytes.
  std::string in = z + std::string("\x00\x00\xff\xff", 4), out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // A stream that stops at a flush gives Z_OK, one with a final block Z_STREAM_END; both are whole
  // messages.
  const int r = inflate(&s, Z_SYNC_FLUSH);
  EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END) << r;
  out.resize(out.size() - s.avail_out);
  inflateEnd(&s);
  return out;
}
std::string zlib_deflate_final(const std::string& text) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Asked after deflateInit2, since the bound depends on the stream's settings. With that much
  // room a single Z_FINISH call completes the stream, which the check for Z_STREAM_END relies on.
  std::string out(deflateBound(&s, static_cast<uLong>(text.size())), '\0');
  // zlib declares next_in without const by default, though deflate does not write through it.
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

TEST(WsDeflate, MessagesRoundTripWithZlibAtEveryWindow) {
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string noise(70000, '\0');  // incompressible, larger than any window
  for (char& c : noise) c = static_cast<char>(rng());
  std::string snapshot;  // a snapshot-like text
  for (int i = 0; i < 40; ++i) snapshot += R"({"corner":"A","pts":)" + std::to_string(i) + R"(,"name":"Fighter"},)";
  // In the last text the second snapshot starts 1630 + 70000 = 71630 bytes after the first, beyond
  // even the 32 KiB window, so a match reaching back that far would break the output.
  for (const std::string& text : {std::string("x"), snapshot, noise, snapshot + noise + snapshot}) {
    for (int bits : {9, 12, 15}) {
      const std::string z = pmd_deflate(text, bits);
      // Checked with zlib first and with the project's own inflater after it, so that an error
      // shared by both project halves cannot cancel itself out.
      EXPECT_EQ(zlib_inflate(z), text) << text.size() << " bytes, " << bits << " bits";
      std::string back;
      // The bound passed is the exact size of the text, so this also shows that the bound is
      // inclusive.
      ASSERT_EQ(pmd_inflate(z, text.size(), back), PmdInflate::Ok);
      EXPECT_EQ(back, text);
    }
  }
  // Compressed again on the same thread: no history from the message before;
  // and a compressor of its own gives the same bytes.
  EXPECT_EQ(pmd_deflate(snapshot), pmd_deflate(snapshot));
  EXPECT_EQ(pmd_deflate_once(snapshot, 12), pmd_deflate(snapshot, 12));
  // The snapshot text is 1630 bytes long, so its compressed form must stay under 407.
  EXPECT_LT(pmd_deflate(snapshot).size(), snapshot.size() / 4);
  // A peer's message that ends with a final block.
  std::string back;
  EXPECT_EQ(pmd_inflate(zlib_deflate_final(snapshot), 1 << 20, back), PmdInflate::Ok);
  EXPECT_EQ(back, snapshot);
}

TEST(WsDeflate, InflationStopsAtItsBound) {
  // 1 MiB of zeros packed into less than 2 KiB expands more than 512 times, so the small input
  // says nothing about the size of the output.
  const std::string zeros(1 << 20, '\0');
  const std::string z = pmd_deflate(zeros);
  ASSERT_LT(z.size(), 2048u);
  std::string out;
  EXPECT_EQ(pmd_inflate(z, zeros.size(), out), PmdInflate::Ok);
  EXPECT_EQ(out.size(), zeros.size());
  EXPECT_EQ(pmd_inflate(z, zeros.size() - 1, out), PmdInflate::TooBig);
  EXPECT_LE(out.size(), zeros.size());
  // A fresh string, because out has already grown to 1 MiB and its capacity would tell nothing
  // about this call.
  std::string small;
  EXPECT_EQ(pmd_inflate(z, 1000, small), PmdInflate::TooBig);
  EXPECT_LE(small.capacity(), 64u * 1024);  // stopped near the bound, not after inflating it all

  struct Case {
    const char* name;
    std::string bytes;
  };
  // Compressed before the broken inputs and inflated after them, to show that a failed stream
  // leaves nothing behind that disturbs the next one.
  const std::string good = pmd_deflate(std::string(500, 'k'));
  // 0x07 is binary 111: the final bit, then block type 3, which deflate reserves. The stored block
  // claims a length of 5, whose complement should be FFFA but is 0000. The third stream is sound
  // up to its end and fails for what follows.
  for (const Case& c : std::vector<Case>{
           {"reserved block type", "\x07\x00"},
           {"stored block whose length check fails", std::string("\x00\x05\x00\x00\x00", 5)},
           {"bytes after a final block", zlib_deflate_final("hello") + "junk!"},
       }) {
    EXPECT_EQ(pmd_inflate(c.bytes, 1 << 16, out), PmdInflate::Bad) << c.name;
  }
  EXPECT_EQ(pmd_inflate(good, 1 << 16, out), PmdInflate::Ok);
  // Comparing the whole string also proves that out was replaced, not appended to.
  EXPECT_EQ(out, std::string(500, 'k'));
}

}  // namespace
}  // namespace tavrin
