/*
 * Reads HTTP/1.x requests from a byte source: the head line by line through a buffer, then the
 * body by its length or in chunks, within bounds of size and time. Bytes read past what was wanted
 * stay in buf_ from pos_ on, and the body readers empty that before they ask the source. The free
 * functions at the end interpret a parsed head: how its body is framed, whether the connection
 * stays open, what the path is. A body has to be read or discarded before the next head, or its
 * bytes would be parsed as a request line.
 */
#include "wire/request_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <limits>

namespace tavrin {

namespace {

constexpr size_t kChunk = 16 * 1024;

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// "http://authority/rest" or "https://...", scheme in any case: the
// authority, and `rest` set to what follows it ("" or "/..." or "?...").
std::optional<std::string_view> absolute_form_authority(std::string_view target, std::string_view& rest) {
  size_t scheme_end;
  if (target.size() > 7 && iequals(target.substr(0, 7), "http://")) scheme_end = 7;
  else if (target.size() > 8 && iequals(target.substr(0, 8), "https://")) scheme_end = 8;
  else return std::nullopt;
  std::string_view after = target.substr(scheme_end);
  const size_t end = after.find_first_of("/?");
  std::string_view authority = after.substr(0, end);
  // Userinfo has no place in a request target.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  return authority;
}

HeadResult error(int status, std::string message) {
  HeadResult r;
  r.kind = HeadResult::Error;
  r.status = status;
  r.message = std::move(message);
  return r;
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

std::string Request::header_list(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!iequals(k, name)) continue;
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

RequestReader::RequestReader(ByteSource& src, ReaderLimits limits) : src_(src), limits_(limits) {}

// Appends up to one chunk to buf_, which may be more than the line being read; the surplus waits
// there for the next reader. False stands for the end of the input and a failed read alike. The
// head clock starts with the first bytes of a head, so the wait between requests is not counted.
bool RequestReader::fill() {
  char tmp[kChunk];
  ssize_t n = src_.read(tmp, sizeof tmp);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  if (in_head_ && !head_deadline_) start_head_clock();
  return true;
}

// Sets one fixed point in time and not a wait per read, so a head that trickles in gains no time
// with each byte. A head_time of zero or less means no limit.
void RequestReader::start_head_clock() {
  if (limits_.head_time.count() <= 0) return;
  head_deadline_ = std::chrono::steady_clock::now() + limits_.head_time;
  src_.set_deadline(head_deadline_);
}

// Views into buf_ handed out earlier must not be used after this. A consumed prefix shorter than a
// chunk is left in place, which spares shifting the rest after every short line.
void RequestReader::drop_consumed() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= kChunk) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

// The view points into buf_ and lasts until the next call that reads or drops input, so callers
// copy what they keep. Only Ok consumes the line; its line end counts towards the head bound but
// not towards max_line.
RequestReader::Line RequestReader::next_line(std::string_view& line) {
  // Drop what earlier lines consumed, so unparsed input stays within one head
  // bound plus one chunk.
  drop_consumed();
  // What is left of the head bound for this line and its line end.
  const size_t head_left = limits_.max_head > head_used_ ? limits_.max_head - head_used_ : 0;
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      if (end - pos_ > limits_.max_line) return Line::TooLong;
      if (nl + 1 - pos_ > head_left) return Line::HeadFull;
      line = std::string_view(buf_).substr(pos_, end - pos_);
      head_used_ += nl + 1 - pos_;
      pos_ = nl + 1;
      return Line::Ok;
    }
    scanned = buf_.size();
    // One more byte is allowed for the CR of a line that is exactly at the bound.
    if (buf_.size() - pos_ > limits_.max_line + 1) return Line::TooLong;
    // Without its line feed, the line already fills what is left of the head.
    if (buf_.size() - pos_ >= head_left) return Line::HeadFull;
    if (!fill()) return Line::Closed;
  }
}

// Puts the head clock around the parsing. in_head_ lets fill() start that clock, and is cleared at
// the end so that body reads do not. The deadline is taken off the source before returning, or it
// would go on to cut the body short.
HeadResult RequestReader::read_head(Request& req) {
  in_head_ = true;
  head_used_ = 0;
  head_deadline_.reset();
  // Bytes already here (a pipelined request) are the head's beginning.
  if (pos_ < buf_.size()) start_head_clock();
  HeadResult r = read_head_lines(req);
  // next_line() reports every failed read as Closed; only the clock can tell a timeout apart,
  // which becomes a 408.
  if (r.kind == HeadResult::Closed && head_deadline_ && std::chrono::steady_clock::now() >= *head_deadline_)
    r = error(408, "request head timed out");
  if (head_deadline_) src_.set_deadline(std::nullopt);
  in_head_ = false;
  head_deadline_.reset();
  return r;
}

HeadResult RequestReader::read_head_lines(Request& req) {
  req.method.clear();
  req.target.clear();
  req.version.clear();
  req.path.clear();
  req.query.clear();
  req.headers.clear();
  req.body = json::object();

  std::string_view line;
  // Empty lines before a request line are ignored (a client may end a body with
  // a stray CR LF).
  for (;;) {
    Line r = next_line(line);
    if (r == Line::Closed) return {};
    // A request line alone past a bound is a target too long; one pushed
    // past the head bound by empty lines before it is a malformed head.
    if (r == Line::TooLong || (r == Line::HeadFull && head_used_ == 0)) return error(414, "request target too long");
    if (r == Line::HeadFull) return error(400, "request line too long");
    if (!line.empty()) break;
  }

  // Exactly two spaces are allowed: "GET /a b HTTP/1.1" has three and is refused. The views cut
  // from the line end with the next next_line() call, which is why they are copied into req before
  // the header loop.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return error(400, "malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method)) return error(400, "malformed request line");
  if (target.empty()) return error(400, "malformed request line");
  for (char c : target) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return error(400, "malformed request line");
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return error(400, "malformed request line");
  if (version[5] != '1') return error(505, "HTTP version not supported");
  req.method.assign(method);
  req.target.assign(target);
  // Each minor version above 0 is recorded as "HTTP/1.1", so later code has two strings to compare
  // against.
  req.version = version[7] == '0' ? "HTTP/1.0" : "HTTP/1.1";

  for (;;) {
    Line r = next_line(line);
    if (r == Line::Closed) return {};
    if (r == Line::TooLong) return error(431, "header line too long");
    if (r == Line::HeadFull) return error(431, "request head too large");
    if (line.empty()) break;
    if (req.headers.size() >= limits_.max_headers) return error(431, "too many header lines");
    if (line[0] == ' ' || line[0] == '\t') return error(400, "folded header line");
    size_t colon = line.find(':');
    // A colon at the start, or a blank before it as in "Host : a", leaves a name that is no token
    // and is refused.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
      return error(400, "malformed header line");
    std::string_view value = trim(line.substr(colon + 1), " \t");
    for (char c : value)
      if (c == '\r' || c == '\0') return error(400, "malformed header line");
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  size_t hosts = 0;
  for (const auto& h : req.headers)
    if (iequals(h.first, "Host")) ++hosts;
  // Judged on the headers as sent, before the target may replace Host; an absolute target does not
  // excuse an HTTP/1.1 request from sending one.
  if (hosts > 1) return error(400, "more than one Host header");
  if (hosts == 0 && req.version == "HTTP/1.1") return error(400, "missing Host header");
  std::string_view path_part = req.target;
  if (std::optional<std::string_view> authority = absolute_form_authority(req.target, path_part)) {
    // The host named in the target is the request's host.
    std::erase_if(req.headers, [](const auto& h) { return iequals(h.first, "Host"); });
    req.headers.emplace_back("Host", std::string(*authority));
    std::string relative = path_part.empty() || path_part[0] != '/' ? "/" + std::string(path_part) : std::string(path_part);
    split_target(relative, req.path, req.query);
    HeadResult ok;
    ok.kind = HeadResult::Ok;
    return ok;
  }
  split_target(req.target, req.path, req.query);
  HeadResult ok;
  ok.kind = HeadResult::Ok;
  return ok;
}

// The deadline covers all the reads of a body together. nullopt means that no limit is set, and
// end_body_clock() then does nothing.
std::optional<std::chrono::steady_clock::time_point> RequestReader::start_body_clock() {
  body_timed_out_ = false;
  if (limits_.body_time.count() <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limits_.body_time;
  src_.set_deadline(deadline);
  return deadline;
}

// Must follow each start, or the body's deadline stays on the source. A short read counts as timed
// out only once the deadline has passed; before that, the source ended or failed.
void RequestReader::end_body_clock(const std::optional<std::chrono::steady_clock::time_point>& deadline,
                                   bool short_read) {
  if (!deadline) return;
  src_.set_deadline(std::nullopt);
  body_timed_out_ = short_read && std::chrono::steady_clock::now() >= *deadline;
}

std::string RequestReader::read_body_bytes(size_t n) { return read_body_bytes(n, limits_.max_body); }

std::string RequestReader::read_body_bytes(size_t n, size_t cap) {
  // A declared length can be huge, so it is capped before reserve(). Body bytes past cap stay
  // unread.
  n = std::min(n, cap);
  std::string out;
  out.reserve(n);
  size_t take = std::min(n, buf_.size() - pos_);
  out.append(buf_, pos_, take);
  pos_ += take;
  // The clock starts only if the source must be read, not when the buffer already held everything.
  const auto deadline = out.size() < n ? start_body_clock() : std::nullopt;
  char tmp[kChunk];
  while (out.size() < n) {
    ssize_t r = src_.read(tmp, std::min(sizeof tmp, n - out.size()));
    if (r <= 0) break;
    out.append(tmp, static_cast<size_t>(r));
  }
  end_body_clock(deadline, out.size() < n);
  return out;
}

// Appends exactly n bytes, or returns false with what came before the failure already in out. It
// sets no clock, as read_chunked() times the whole body.
bool RequestReader::take(size_t n, std::string& out) {
  size_t have = std::min(n, buf_.size() - pos_);
  out.append(buf_, pos_, have);
  pos_ += have;
  n -= have;
  char tmp[kChunk];
  while (n > 0) {
    ssize_t r = src_.read(tmp, std::min(sizeof tmp, n));
    if (r <= 0) return false;
    out.append(tmp, static_cast<size_t>(r));
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Like next_line() but without the head bound, and with the line copied out, so it outlasts the
// buffer changes of later reads.
RequestReader::Line RequestReader::body_line(std::string& line) {
  drop_consumed();
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      if (end - pos_ > limits_.max_line) return Line::TooLong;
      line.assign(buf_, pos_, end - pos_);
      pos_ = nl + 1;
      return Line::Ok;
    }
    scanned = buf_.size();
    if (buf_.size() - pos_ > limits_.max_line + 1) return Line::TooLong;
    if (!fill()) return Line::Closed;
  }
}

RequestReader::Chunked RequestReader::read_chunked(size_t max_bytes, std::string& out) {
  // The whole chunked body within body_time, as a body with a length.
  const auto deadline = start_body_clock();
  const Chunked r = read_chunked_body(max_bytes, out);
  end_body_clock(deadline, r == Chunked::Closed);
  return r;
}

RequestReader::Chunked RequestReader::read_chunked_body(size_t max_bytes, std::string& out) {
  std::string line;
  for (;;) {
    Line r = body_line(line);
    if (r == Line::Closed) return Chunked::Closed;
    if (r != Line::Ok) return Chunked::Bad;
    // chunk-size [ BWS ";" extensions ]
    size_t i = 0;
    uint64_t size = 0;
    while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) {
      // Refuses before the shift could push bits out: a size with any of its top four bits in use
      // cannot take another digit.
      if (size > (std::numeric_limits<uint64_t>::max() >> 4)) return Chunked::TooLarge;
      const char c = line[i];
      // isxdigit() let c through, so what is above '9' is a letter from a to f in either case.
      // "1aF" yields 0x1AF, 431 bytes.
      const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
      size = (size << 4) | d;
      ++i;
    }
    if (i == 0) return Chunked::Bad;
    std::string_view ext = std::string_view(line).substr(i);
    ext = trim(ext, " \t");
    if (!ext.empty() && ext[0] != ';') return Chunked::Bad;
    if (size == 0) break;
    // Compared by subtraction because adding size could overflow. out must hold no more than
    // max_bytes on entry, and each chunk accepted here keeps it so.
    if (size > max_bytes - out.size()) return Chunked::TooLarge;
    if (!take(static_cast<size_t>(size), out)) return Chunked::Closed;
    // The data must end exactly where its size said, so only an empty line may follow it.
    r = body_line(line);
    if (r == Line::Closed) return Chunked::Closed;
    if (r != Line::Ok || !line.empty()) return Chunked::Bad;
  }
  // Trailer lines, read and dropped, up to the blank line.
  for (size_t n = 0;; ++n) {
    Line r = body_line(line);
    if (r == Line::Closed) return Chunked::Closed;
    // n counts from 0, so max_headers trailer lines and then the blank line still pass.
    if (r != Line::Ok || n > limits_.max_headers) return Chunked::Bad;
    if (line.empty()) return Chunked::Ok;
  }
}

std::string RequestReader::take_unread() {
  std::string rest = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return rest;
}

// Skips body bytes without storing them, the buffered ones first. If the source ends early the
// rest is given up, and end_body_clock() records whether time was the reason.
void RequestReader::discard(size_t n) {
  size_t take = std::min(n, buf_.size() - pos_);
  pos_ += take;
  n -= take;
  const auto deadline = n > 0 ? start_body_clock() : std::nullopt;
  char tmp[kChunk];
  while (n > 0) {
    ssize_t r = src_.read(tmp, std::min(sizeof tmp, n));
    if (r <= 0) break;
    n -= static_cast<size_t>(r);
  }
  end_body_clock(deadline, n > 0);
}

namespace {

// Calls f(piece) for each comma-separated member of every field line named `name`.
template <class F>
void for_each_member(const Request& req, std::string_view name, F&& f) {
  for (const auto& [k, v] : req.headers) {
    if (!iequals(k, name)) continue;
    std::string_view rest = v;
    for (;;) {
      const size_t comma = rest.find(',');
      f(trim(rest.substr(0, comma), " \t"));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

}  // namespace

BodyFraming body_framing(const Request& req) {
  BodyFraming fr;
  const bool has_length = req.header("Content-Length") != nullptr;
  if (req.header("Transfer-Encoding")) {
    if (req.version != "HTTP/1.1") {
      fr.kind = BodyFraming::Bad;
      return fr;
    }
    // Positions count from 1 over all the field lines together, so 0 means that chunked was not
    // seen and SIZE_MAX that it was repeated. "gzip, chunked" gives count 2 and chunked_at 2,
    // hence Unsupported; "chunked, gzip" gives 2 against 1, hence Bad.
    size_t count = 0, chunked_at = 0;
    bool unknown = false, empty = false;
    for_each_member(req, "Transfer-Encoding", [&](std::string_view coding) {
      ++count;
      // A coding may carry parameters ("gzip;q=..."): its name is what counts.
      coding = trim(coding.substr(0, coding.find(';')), " \t");
      if (coding.empty()) empty = true;
      else if (iequals(coding, "chunked")) chunked_at = chunked_at ? SIZE_MAX : count;
      else unknown = true;
    });
    // Without chunked last the body's end cannot be found at all (400); with
    // it, a coding before it that is not ours cannot be undone (501).
    if (empty || chunked_at == SIZE_MAX || chunked_at != count) fr.kind = BodyFraming::Bad;
    else if (unknown) fr.kind = BodyFraming::Unsupported;
    else fr.kind = BodyFraming::Chunked;
    // When both headers came, the chunked framing decides and close_after is set, since two
    // readers could disagree on where such a body ends.
    fr.close_after = has_length;
    return fr;
  }
  if (!has_length) return fr;
  std::optional<uint64_t> value;
  bool bad = false;
  for_each_member(req, "Content-Length", [&](std::string_view piece) {
    if (piece.empty()) {
      bad = true;
      return;
    }
    uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        bad = true;
        return;
      }
      const unsigned d = static_cast<unsigned>(c - '0');
      // Tests n * 10 + d against the maximum without computing it. A value that would overflow
      // sticks at the maximum and cannot wrap round to a small length.
      if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) n = std::numeric_limits<uint64_t>::max();
      else n = n * 10 + d;
    }
    // Repeated values must agree: "5, 5" is a length of 5, while "5, 6" is bad.
    if (value && *value != n) bad = true;
    value = n;
  });
  if (bad || !value) {
    fr.kind = BodyFraming::Bad;
    return fr;
  }
  fr.kind = BodyFraming::Length;
  fr.length = *value;
  return fr;
}

// Lenient where body_framing() is strict: it reads the first such header and gives 0 for a
// missing, blank or non-numeric value, so 0 does not prove that no body was announced.
uint64_t content_length_of(const Request& req) {
  const std::string* v = req.header("Content-Length");
  if (!v) return 0;
  std::string_view s = trim(*v, " \t\r\n\v\f");
  if (s.empty()) return 0;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    unsigned d = static_cast<unsigned>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) n = std::numeric_limits<uint64_t>::max();
    else n = n * 10 + d;
  }
  return n;
}

// A parse that throws or yields nothing ends as an empty object, so the caller gets a value and no
// exception from a bad body.
json body_object(std::string_view bytes) {
  try {
    if (auto v = parse_action_message(bytes)) return std::move(*v);
  } catch (...) {
  }
  return json::object();
}

bool wants_keep_alive(const Request& req) {
  bool close = false, keep_alive = false;
  if (const std::string* c = req.header("Connection")) {
    std::string_view rest = *c;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view tok = trim(rest.substr(0, comma), " \t");
      if (iequals(tok, "close")) close = true;
      if (iequals(tok, "keep-alive")) keep_alive = true;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  // close wins over keep-alive in whatever order they stand; with neither, HTTP/1.0 closes and
  // HTTP/1.1 stays open.
  if (close) return false;
  return req.version == "HTTP/1.0" ? keep_alive : true;
}

// t must not view into path or query: query is written while the path part still points into t.
void split_target(std::string_view t, std::string& path, std::string& query) {
  // A run of leading slashes shrinks to one: "//a" becomes "/a", and "///" keeps its last slash.
  if (t.size() >= 2 && t[0] == '/' && t[1] == '/') {
    size_t k = t.find_first_not_of('/');
    t = t.substr(k == std::string_view::npos ? t.size() - 1 : k - 1);
  }
  size_t q = t.find('?');
  std::string_view p = t.substr(0, q);
  query.assign(q == std::string_view::npos ? std::string_view{} : t.substr(q + 1));
  // Needs a digit after "/live/", so "/live/x" is left alone; "/live/12/a" becomes "/a", and
  // "/live/12" ends as "/" below.
  if (p.size() > 6 && p.substr(0, 6) == "/live/" && p[6] >= '0' && p[6] <= '9') {
    size_t k = 6;
    while (k < p.size() && p[k] >= '0' && p[k] <= '9') ++k;
    p = p.substr(k);
  }
  path.assign(p.empty() ? std::string_view("/") : p);
}

bool accepts_gzip(const Request& req) {
  const std::string codings = req.header_list("Accept-Encoding");
  std::string_view rest = codings;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = trim_blanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = trim_blanks(item.substr(0, semi));
    if (!iequals(coding, "gzip") && !iequals(coding, "x-gzip")) continue;
    if (semi == std::string_view::npos) return true;
    const std::string_view param = trim_blanks(item.substr(semi + 1));
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
    // strtod() needs a terminated string, hence the copy. It gives 0 where it finds no number, so
    // "q=0" and "q=abc" both refuse gzip, while "q=0.5" accepts it.
    const std::string q(trim_blanks(param.substr(2)));
    return std::strtod(q.c_str(), nullptr) > 0;
  }
  return false;
}

}  // namespace tavrin
