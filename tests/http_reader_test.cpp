// The request reader over in-memory byte streams: splits at every byte,
// bounds, the lenient length rule, body objects and target splitting.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "wire/request_reader.h"

namespace tavrin {
namespace {

// Hands out its bytes in the pieces given by `cuts` (offsets), then the rest,
// then reports the end of the stream.
class PieceSource final : public ByteSource {
 public:
  // The offsets must be in ascending order, because read stops at the first one past its position.
  PieceSource(std::string data, std::vector<size_t> cuts) : data_(std::move(data)), cuts_(std::move(cuts)) {}
  // Returns at most the bytes up to the next cut, and 0 once all are handed out. With a cut at 3
  // and a large buffer the first call gives 3 bytes and the second the rest. A cut at 0 is never
  // ahead of the position and so splits nothing.
  ssize_t read(void* buf, size_t n) override {
    if (pos_ >= data_.size()) return 0;
    size_t end = data_.size();
    for (size_t c : cuts_)
      if (c > pos_) {
        end = std::min(end, c);
        break;
      }
    // The caller's buffer may be smaller than the piece; the remainder then comes with the next
    // call.
    size_t k = std::min(n, end - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::vector<size_t> cuts_;
  size_t pos_ = 0;
};

// Endless bytes of one value, never a line feed: counts what was taken.
class EndlessSource final : public ByteSource {
 public:
  explicit EndlessSource(std::string prefix) : prefix_(std::move(prefix)) {}
  // Fills the whole buffer on each call and never reports an end, so only the reader's own bound
  // can finish the test.
  ssize_t read(void* buf, size_t n) override {
    char* out = static_cast<char*>(buf);
    size_t k = 0;
    while (k < n && taken_ < prefix_.size()) out[k++] = prefix_[taken_++];
    // taken_ goes on counting past the prefix, giving the total the reader asked for.
    for (; k < n; ++k, ++taken_) out[k] = 'a';
    return static_cast<ssize_t>(n);
  }
  size_t taken_ = 0;

 private:
  std::string prefix_;
};

// A copy of what a request held, so results from differently split streams can be compared after
// the reader has gone.
struct Parsed {
  std::string method, target, version, path, query;
  Headers headers;
  std::string body;
  // Compares every member, so a lost header or a changed header order shows as a difference too.
  bool operator==(const Parsed&) const = default;
};

// Reads every request of a stream; a POST's body by its Content-Length.
std::vector<Parsed> read_all(ByteSource& src, HeadResult* last = nullptr) {
  // One reader serves the whole stream. It may have buffered bytes beyond the current head, and a
  // new reader for each request would lose them.
  RequestReader r(src);
  std::vector<Parsed> out;
  for (;;) {
    Request req;
    HeadResult h = r.read_head(req);
    if (last) *last = h;
    // Stops at the end of the stream and on an error alike; a caller that must tell them apart
    // passes last.
    if (h.kind != HeadResult::Ok) break;
    Parsed p{req.method, req.target, req.version, req.path, req.query, req.headers, {}};
    uint64_t n = content_length_of(req);
    // The body has to be taken before the next read_head, which would otherwise parse it as a
    // request line. A length beyond max_body is not read.
    if (n > 0 && n <= r.limits().max_body) p.body = r.read_body_bytes(static_cast<size_t>(n));
    out.push_back(std::move(p));
  }
  return out;
}

// The first request has a /live/12 prefix, a lower case length header padded with spaces, a
// repeated header and a body of exactly 18 bytes. The second follows at once, with bare line
// feeds, a doubled slash and, being HTTP/1.0, no Host line.
const std::string kTwoRequests =
    "POST /live/12/api/control?tok=a=b&x HTTP/1.1\r\n"
    "Host: 127.0.0.1:8765\r\n"
    "content-length:  18 \r\n"
    "X-Dup: first\r\n"
    "x-dup: second\r\n"
    "\r\n"
    "{\"action\":\"start\"}"
    "GET //graphiste HTTP/1.0\n"
    "Connection: keep-alive\n"
    "\n";

TEST(HttpReader, SameResultWhereverTheStreamIsSplit) {
  // Read in one piece, this gives the result that the split streams are held to.
  PieceSource whole(kTwoRequests, {});
  HeadResult end;
  const std::vector<Parsed> expected = read_all(whole, &end);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(end.kind, HeadResult::Closed);
  EXPECT_EQ(expected[0].method, "POST");
  // The target stays as it was sent; only path loses the /live/12 prefix.
  EXPECT_EQ(expected[0].target, "/live/12/api/control?tok=a=b&x");
  EXPECT_EQ(expected[0].path, "/api/control");
  EXPECT_EQ(expected[0].query, "tok=a=b&x");
  EXPECT_EQ(expected[0].body, "{\"action\":\"start\"}");
  // Both spellings of the repeated header are kept; picking the first is left to the lookup.
  EXPECT_EQ(expected[0].headers.size(), 4u);
  EXPECT_EQ(expected[1].path, "/graphiste");
  EXPECT_EQ(expected[1].version, "HTTP/1.0");

  // The cuts fall inside line ends, header names and the body in turn, so the reader cannot count
  // on a line arriving whole.
  for (size_t cut = 1; cut < kTwoRequests.size(); ++cut) {
    PieceSource split(kTwoRequests, {cut});
    EXPECT_EQ(read_all(split), expected) << "split at " << cut;
  }
  // The extreme case, in which each read yields a single byte.
  std::vector<size_t> every;
  for (size_t i = 1; i < kTwoRequests.size(); ++i) every.push_back(i);
  PieceSource bytewise(kTwoRequests, every);
  EXPECT_EQ(read_all(bytewise), expected);
}

TEST(HttpReader, BodyLengthCountsTheBytesThatFollowTheHead) {
  // A body is exactly Content-Length bytes; what follows is the next request.
  const std::string s = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\nHost: h\r\n\r\n";
  PieceSource src(s, {});
  auto all = read_all(src);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].body, "abc");
  EXPECT_EQ(all[1].method, "GET");
}

TEST(HttpReader, FirstHeaderOccurrenceCountsWithoutRegardToCase) {
  PieceSource src(kTwoRequests, {});
  RequestReader r(src);
  Request req;
  ASSERT_EQ(r.read_head(req).kind, HeadResult::Ok);
  // Has to hold before the pointer is used, since a missing header gives nullptr.
  ASSERT_NE(req.header("X-DUP"), nullptr);
  EXPECT_EQ(*req.header("X-DUP"), "first");
  // The blanks around the value in the stream are gone.
  EXPECT_EQ(*req.header("Content-Length"), "18");
  EXPECT_EQ(req.header("Origin"), nullptr);
}

struct HeadCase {
  const char* name;
  std::string bytes;
  HeadResult::Kind kind;
  // Stays 0 unless the head is refused; a closed stream has no status either.
  int status;
};

TEST(HttpReader, HeadsThatAreRefusedOrAccepted) {
  // Heads of exactly 65536 bytes with their line ends and blank line.
  // HTTP/1.0, which needs no Host line, so the bound is the only limit met.
  const std::string line_at_bound = "GET /" + std::string(65536 - 18, 'a') + " HTTP/1.0";
  // "GET /" is 5 bytes, " HTTP/1.0" is 9, and the two line ends are 4, which makes the 18 taken
  // off above.
  ASSERT_EQ(line_at_bound.size() + 4, 65536u);
  // The request line takes 16 bytes with its line end, and the header's line end and the blank
  // line take 4, together 20. The header name with its colon and space is the other 8.
  const std::string header_at_bound = "X-Long: " + std::string(65536 - 20 - 8, 'b');
  ASSERT_EQ(16 + header_at_bound.size() + 4, 65536u);
  std::string hundred, hundred_one;
  // HTTP/1.0 needs no Host line, so the accepted row has exactly these hundred headers and no
  // more.
  for (int i = 0; i < 100; ++i) hundred += "X-H" + std::to_string(i) + ": v\r\n";
  hundred_one = hundred + "X-Last: v\r\n";
  // Too long a request line gives 414, and too much after it gives 431. The row with an extra CR
  // in its blank line is one byte over. Rows with 101 headers or an overlong header also lack a
  // Host line, yet answer 431: the bounds are met while reading, before the check for a missing
  // Host. An absolute target does not replace that line.
  const std::vector<HeadCase> cases = {
      {"plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadResult::Ok, 0},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadResult::Ok, 0},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", HeadResult::Error, 400},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", HeadResult::Ok, 0},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", HeadResult::Error, 400},
      {"two Host lines in HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", HeadResult::Error, 400},
      {"absolute form without Host", "GET http://x:1/ HTTP/1.1\r\n\r\n", HeadResult::Error, 400},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", HeadResult::Ok, 0},
      {"request line at the head bound", line_at_bound + "\r\n\r\n", HeadResult::Ok, 0},
      {"request line over bound", "GET /" + std::string(65536, 'a') + " HTTP/1.1\r\n\r\n", HeadResult::Error, 414},
      {"blank line over the head bound", line_at_bound + "\r\n\r\r\n", HeadResult::Error, 431},
      {"header at the head bound", "GET / HTTP/1.0\r\n" + header_at_bound + "\r\n\r\n", HeadResult::Ok, 0},
      {"header over the head bound", "GET / HTTP/1.1\r\n" + header_at_bound + "b\r\n\r\n", HeadResult::Error, 431},
      {"empty lines count towards the head", std::string(65536, '\n') + "GET / HTTP/1.1\r\n\r\n", HeadResult::Error, 400},
      {"100 headers", "GET / HTTP/1.0\r\n" + hundred + "\r\n", HeadResult::Ok, 0},
      {"101 headers", "GET / HTTP/1.1\r\n" + hundred_one + "\r\n", HeadResult::Error, 431},
      {"two parts", "GET /\r\n\r\n", HeadResult::Error, 400},
      {"four parts", "GET / x HTTP/1.1\r\n\r\n", HeadResult::Error, 400},
      {"double space", "GET  / HTTP/1.1\r\n\r\n", HeadResult::Error, 400},
      {"bad version", "GET / HTTX/1.1\r\n\r\n", HeadResult::Error, 400},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", HeadResult::Error, 505},
      {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), HeadResult::Error, 400},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", HeadResult::Error, 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HeadResult::Error, 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", HeadResult::Error, 400},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HeadResult::Error, 400},
      {"CR inside a value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", HeadResult::Error, 400},
      {"closed inside the head", "GET / HTTP/1.1\r\nHost: x\r\n", HeadResult::Closed, 0},
      {"nothing", "", HeadResult::Closed, 0},
  };
  for (const auto& c : cases) {
    PieceSource src(c.bytes, {});
    // Each row gets a new reader, so nothing buffered from a refused head reaches the next.
    RequestReader r(src);
    Request req;
    HeadResult h = r.read_head(req);
    EXPECT_EQ(h.kind, c.kind) << c.name;
    EXPECT_EQ(h.status, c.status) << c.name;
    if (h.kind == HeadResult::Error) { EXPECT_FALSE(h.message.empty()) << c.name; }
  }
}

TEST(HttpReader, AnEndlessLineIsRefusedWithinOneBoundOfInput) {
  // The empty prefix makes the request line endless, the other one a header line.
  for (const char* prefix : {"", "GET / HTTP/1.1\r\nX: "}) {
    EndlessSource src(prefix);
    RequestReader r(src);
    Request req;
    HeadResult h = r.read_head(req);
    EXPECT_EQ(h.kind, HeadResult::Error);
    // The reader takes its input in chunks, so it may hold more than the bound when it notices.
    // Two chunks of 16384 bytes are allowed for that.
    EXPECT_LE(src.taken_, std::strlen(prefix) + 65536 + 2 * 16384) << "prefix " << prefix;
  }
}

TEST(HttpReader, LineBoundBelowTheHeadBound) {
  ReaderLimits limits;
  // Only the line bound is lowered. The heads here are far below the head bound, so a refusal can
  // come from the line length alone.
  limits.max_line = 1024;
  // The line end is not counted: "X: " with 1021 more bytes is 1024 and fits, with 1022 it is 1025
  // and gets 431. A status of 0 means the head was accepted.
  for (const auto& [bytes, status] : std::vector<std::pair<std::string, int>>{
           {"GET /" + std::string(1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
           {"GET / HTTP/1.0\r\nX: " + std::string(1021, 'b') + "\r\n\r\n", 0},
           {"GET / HTTP/1.1\r\nX: " + std::string(1022, 'b') + "\r\n\r\n", 431}}) {
    PieceSource src(bytes, {});
    RequestReader r(src, limits);
    Request req;
    HeadResult h = r.read_head(req);
    EXPECT_EQ(h.status, status) << bytes.size();
  }
}

// Header lines of 64 KiB without end: counts what the reader took.
class LongLinesSource final : public ByteSource {
 public:
  ssize_t read(void* buf, size_t n) override {
    // The name with its colon and space takes 7 bytes and the line end 2, so a line is 65536 bytes
    // in all.
    static const std::string line = "X-Pad: " + std::string(64 * 1024 - 9, 'p') + "\r\n";
    const std::string head = "GET / HTTP/1.1\r\n";
    char* out = static_cast<char*>(buf);
    for (size_t k = 0; k < n; ++k, ++taken) {
      // The byte follows from the running total alone, so the stream is the same whatever buffer
      // sizes the reader uses.
      out[k] = taken < head.size() ? head[taken] : line[(taken - head.size()) % line.size()];
    }
    return static_cast<ssize_t>(n);
  }
  size_t taken = 0;
};

TEST(HttpReader, ManyLongHeaderLinesStopAtTheHeadBound) {
  // Each line is within the line bound; a hundred of them are 6.4 MiB. The
  // reader answers 431 within one head bound plus one chunk of input, and
  // keeps none of those lines.
  LongLinesSource src;
  RequestReader r(src);
  Request req;
  HeadResult h = r.read_head(req);
  EXPECT_EQ(h.kind, HeadResult::Error);
  EXPECT_EQ(h.status, 431);
  // The 16 bytes of the request line and one full header line already exceed the bound, so the
  // first header line cannot be completed within it.
  EXPECT_LE(src.taken, 65536u + 16384u);
  EXPECT_TRUE(req.headers.size() <= 1);
}

// Records the deadlines the reader sets while it hands out its bytes.
class DeadlineSource final : public ByteSource {
 public:
  // Each string is what one read returns.
  explicit DeadlineSource(std::vector<std::string> reads) : reads_(std::move(reads)) {}
  ssize_t read(void* buf, size_t n) override {
    // Noted before the end check, so a read that finds nothing left would be recorded as well.
    seen.push_back(deadline.has_value());
    if (next_ >= reads_.size()) return 0;
    const std::string& r = reads_[next_++];
    // A piece must fit the reader's buffer: next_ has already moved on, and whatever does not fit
    // is not offered again.
    std::memcpy(buf, r.data(), std::min(n, r.size()));
    return static_cast<ssize_t>(std::min(n, r.size()));
  }
  // The reader passes an empty optional to lift the limit.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> d) override { deadline = d; }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::vector<bool> seen;  // whether a deadline ran at each read

 private:
  std::vector<std::string> reads_;
  size_t next_ = 0;
};

TEST(HttpReader, HeadTimeLimitRunsFromTheFirstByteToTheBlankLine) {
  ReaderLimits limits;
  limits.head_time = std::chrono::seconds(30);
  // Three reads make up the first head, and the third also brings the whole second one. The last
  // two reads carry the third head.
  DeadlineSource src({"GET / HT", "TP/1.1\r\nHost: x\r\n", "\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET /b HT", "TP/1.1\r\nHost: x\r\n\r\n"});
  RequestReader r(src, limits);
  Request req;
  ASSERT_EQ(r.read_head(req).kind, HeadResult::Ok);
  EXPECT_FALSE(src.deadline) << "lifted once the head is complete";
  // The second head was already buffered: it completes without a read.
  ASSERT_EQ(r.read_head(req).kind, HeadResult::Ok);
  EXPECT_EQ(req.path, "/a");
  // The buffer is empty by now, so this head starts with a read that has no limit and ends with
  // one that has.
  ASSERT_EQ(r.read_head(req).kind, HeadResult::Ok);
  EXPECT_EQ(req.path, "/b");
  // Waiting for a head's first byte (idle keep-alive) runs without a limit;
  // every read after it within the head runs with one.
  EXPECT_EQ(src.seen, (std::vector<bool>{false, true, true, false, true}));
  EXPECT_FALSE(src.deadline);
}

TEST(HttpReader, ContentLengthRule) {
  // Blanks and tabs around the value are dropped, and the rest must be digits only; a sign, a hex
  // prefix or an inner space makes it 0. Too large a number becomes the largest uint64_t, so it
  // stays above a body bound instead of wrapping round to a small length.
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {"15", 15},  {" 15 ", 15}, {"\t15\t", 15}, {"+15", 0}, {"-1", 0}, {"0x10", 0},
      {"1a", 0},   {"", 0},      {"  ", 0},      {"1 5", 0}, {"0", 0},  {"65537", 65537},
      {"99999999999999999999999", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& [value, expected] : cases) {
    Request req;
    // The first header counts even if its value is unusable: "+15" gives 0 and does not fall back
    // to the 3.
    req.headers = {{"content-LENGTH", value}, {"Content-Length", "3"}};
    EXPECT_EQ(content_length_of(req), expected) << "'" << value << "'";
  }
  Request none;
  EXPECT_EQ(content_length_of(none), 0u);
}

TEST(HttpReader, BodyObjectIsAnObjectOrEmpty) {
  // An object holding arrays nested `levels` deep in all.
  auto nested = [](int levels) {
    // The object is the first level, so nested(2) is {"a":[]}.
    return "{\"a\":" + std::string(static_cast<size_t>(levels - 1), '[') + std::string(static_cast<size_t>(levels - 1), ']') + "}";
  };
  // The flag tells whether the text's own members come back. Anything that is not a valid object,
  // or is nested too deep, turns into an empty object: 64 levels are kept and 100 are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{\"action\":\"start\"}", true}, {"[1]", false}, {"\"x\"", false}, {"5", false},
      {"true", false}, {"false", false}, {"null", false}, {"{bad", false}, {"", false},
      {"{\"a\":\"\xff\"}", false}, {nested(64), true}, {nested(100), false},
      // Deep enough to overflow a connection thread's stack in any recursive reader.
      {nested(200000), false},
  };
  for (const auto& [text, kept] : cases) {
    json v = body_object(text);
    // The message shows only the first 40 characters, as the deepest row is some 400000 bytes
    // long.
    ASSERT_TRUE(v.is_object()) << text.substr(0, 40);
    // Each accepted row has one of these two keys, so having neither means the empty object.
    EXPECT_EQ(v.contains("a") || v.contains("action"), kept) << text.substr(0, 40);
  }
}

TEST(HttpReader, TargetSplitting) {
  struct C {
    const char* target;
    const char* path;
    const char* query;
  };
  // Leading slashes shrink to one first, which lets "//live/3" be recognised. Then a single /live/
  // and digits is removed: a second one stays, and "/live/12x" leaves just "x". Slashes further in
  // are kept, the query starts at the first question mark, and nothing is percent-decoded.
  const C cases[] = {
      {"/", "/", ""},
      {"/api/ping?", "/api/ping", ""},
      {"/a?b?tok=x", "/a", "b?tok=x"},
      {"///api//ping?x", "/api//ping", "x"},
      {"//", "/", ""},
      {"/live/7", "/", ""},
      {"/live/7/graphiste.html", "/graphiste.html", ""},
      {"/live/12x", "x", ""},
      {"/live/ab/graphiste", "/live/ab/graphiste", ""},
      {"/live/", "/live/", ""},
      {"/live/1/live/2/api/ping", "/live/2/api/ping", ""},
      {"//live/3/api/ping?tok=%41", "/api/ping", "tok=%41"},
      {"/assets/a%2Fb.png", "/assets/a%2Fb.png", ""},
  };
  for (const C& c : cases) {
    std::string path, query;
    split_target(c.target, path, query);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(HttpReader, PersistentConnectionRules) {
  struct C {
    const char* version;
    const char* connection;  // nullptr: no header
    bool keep;
  };
  // HTTP/1.1 stays open unless the header lists close, in any case and anywhere in the list.
  // HTTP/1.0 closes unless keep-alive is asked for.
  const C cases[] = {
      {"HTTP/1.1", nullptr, true},       {"HTTP/1.1", "close", false},     {"HTTP/1.1", "Keep-Alive, CLOSE", false},
      {"HTTP/1.1", "keep-alive", true},  {"HTTP/1.0", nullptr, false},     {"HTTP/1.0", "Keep-Alive", true},
      {"HTTP/1.0", "upgrade", false},
  };
  for (const C& c : cases) {
    Request req;
    req.version = c.version;
    if (c.connection) req.headers = {{"Connection", c.connection}};
    EXPECT_EQ(wants_keep_alive(req), c.keep) << c.version << " " << (c.connection ? c.connection : "-");
  }
}

TEST(HttpReader, BodyBytesStopWhereThePeerCloses) {
  // Ten bytes are announced but only three arrive before the stream ends.
  PieceSource src("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", {});
  RequestReader r(src);
  Request req;
  ASSERT_EQ(r.read_head(req).kind, HeadResult::Ok);
  // The short body comes back without an error, so a caller must compare its size with the length
  // it asked for.
  EXPECT_EQ(r.read_body_bytes(10), "abc");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A chunked body and the request after it, split at every byte: the same
// decoded body, and the next request starts where the body ended.
TEST(HttpReader, ChunkedBodyWhereverTheStreamIsSplit) {
  // Chunk sizes are hexadecimal: 7 bytes and then B, which is 11, make the 18 bytes of the object.
  // The first size line has an extension and the end has a trailer, and neither may show up in the
  // body.
  const std::string s =
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "7;ext=1\r\n{\"actio\r\nB\r\nn\":\"start\"}\r\n0\r\nX-Trailer: t\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  // Cut 0 splits nothing and so serves as the plain case.
  for (size_t cut = 0; cut < s.size(); ++cut) {
    PieceSource src(s, {cut});
    RequestReader r(src);
    Request req;
    ASSERT_EQ(r.read_head(req).kind, HeadResult::Ok) << cut;
    ASSERT_EQ(body_framing(req).kind, BodyFraming::Chunked);
    std::string body;
    // The bound of 64 leaves ample room for the 18 decoded bytes.
    ASSERT_EQ(r.read_chunked(64, body), RequestReader::Chunked::Ok) << cut;
    EXPECT_EQ(body, R"({"action":"start"})") << cut;
    // This succeeds only if the trailer and its blank line were consumed with the body; left in
    // the stream, they would be read as the next request line.
    ASSERT_EQ(r.read_head(req).kind, HeadResult::Ok) << cut;
    EXPECT_EQ(req.path, "/b") << cut;
  }
  // The bound counts decoded bytes, before any chunk past it is read.
  PieceSource src(s, {});
  RequestReader r(src);
  Request req;
  ASSERT_EQ(r.read_head(req).kind, HeadResult::Ok);
  std::string body;
  // 17 is one less than the body. The first chunk of 7 fits, and the second would bring the total
  // to 18.
  EXPECT_EQ(r.read_chunked(17, body), RequestReader::Chunked::TooLarge);
  // Part of the body may have been stored by then, but no more than the bound.
  EXPECT_LE(body.size(), 17u);
}

}  // namespace
}  // namespace tavrin
