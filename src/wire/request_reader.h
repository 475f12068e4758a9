// The HTTP/1.1 request reader: request heads and bodies read from a narrow
// byte stream, never from a socket directly, so it can be fed a request split
// at any byte and fuzzed.
//
// It is lenient where the service's wire contract is lenient (the target is
// kept raw, the first occurrence of a header counts, an odd Content-Length
// counts as 0) and bounded everywhere: a request line or a header line longer
// than max_line, a whole head (request line, header lines and their line
// ends) longer than max_head, or more than max_headers header lines, ends the
// read with an error answer; a head that has begun must end within head_time;
// a body is read only up to max_body bytes, and the reader never holds more
// than one head bound plus one read chunk of input.
// A RequestReader belongs to one connection thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/text.h"
#include "wire/request.h"

namespace tavrin {

// The only thing the reader needs of a connection: read up to n bytes; 0 when
// the peer closed, -1 on failure.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ssize_t read(void* buf, size_t n) = 0;
  // Reads from now on fail (-1) once `deadline` has passed; nullopt lifts the
  // limit. A source without a time limit of its own ignores it.
  virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { (void)deadline; }
};

struct ReaderLimits {
  size_t max_line = 64 * 1024;  // request line and each header line, without CR LF
  size_t max_head = 64 * 1024;  // the whole head, line ends and the blank line included
  size_t max_headers = 100;
  size_t max_body = 65536;
  // From the first byte of a head to its blank line; zero: no limit. Waiting
  // for the first byte (an idle persistent connection) has no limit.
  std::chrono::milliseconds head_time{0};
  // From the start of a body's read to its last byte; zero: no limit.
  std::chrono::milliseconds body_time{0};
};

// Outcome of reading one request head. Besides its syntax, a head must name
// its host once (two Host lines are 400, and so is an HTTP/1.1 request
// without one); a request line past max_line is 414. A target in absolute
// form ("http://host:port/path") is served as its path, and its authority
// takes the place of the Host header, as the host it names.
struct HeadResult {
  enum Kind { Ok, Closed, Error } kind = Closed;
  int status = 0;       // for Error: 400, 408, 414, 431 or 505
  std::string message;  // for Error: a short text for the answer's body
};

class RequestReader {
 public:
  explicit RequestReader(ByteSource& src, ReaderLimits limits = {});

  // Reads the next request head: method, target, version and headers are set
  // in req; path and query are derived from the target. Closed when the peer
  // ends the stream (or fails) before a complete head.
  HeadResult read_head(Request& req);

  // Exactly n bytes of body (n must not exceed max_body), or fewer when the
  // peer closes first or body_time runs out (then body_timed_out()).
  std::string read_body_bytes(size_t n);
  // The same with a bound of the caller's (a route that takes larger bodies).
  std::string read_body_bytes(size_t n, size_t cap);

  // A body in the chunked coding, decoded into `out`: chunk-size lines (hex,
  // extensions ignored) of at most max_line bytes, data, CR LF after each
  // chunk, the last chunk and its trailer lines (at most max_headers, read
  // and dropped). TooLarge as soon as the decoded size would pass max_bytes;
  // Bad for anything that is not the coding; Closed when the peer ends first.
  enum class Chunked { Ok, TooLarge, Bad, Closed };
  Chunked read_chunked(size_t max_bytes, std::string& out);
  // Reads and throws away n bytes (a body nobody uses), a chunk at a time.
  // Each of these reads within body_time.
  void discard(size_t n);
  // The last body read or discard ended at body_time, short of its length.
  bool body_timed_out() const { return body_timed_out_; }

  const ReaderLimits& limits() const { return limits_; }
  // Hands over the bytes received but not yet parsed, and forgets them.
  std::string take_unread();

 private:
  enum class Line { Ok, Closed, TooLong, HeadFull };
  Line next_line(std::string_view& line);
  // Forgets the bytes already parsed, once they make up a chunk or all there is.
  void drop_consumed();
  Chunked read_chunked_body(size_t max_bytes, std::string& out);
  // One line of a chunked body, without its line end.
  Line body_line(std::string& line);
  // Exactly n bytes appended to out; false when the peer closes first.
  bool take(size_t n, std::string& out);
  bool fill();
  HeadResult read_head_lines(Request& req);
  void start_head_clock();
  // Sets the source's deadline for a body; end_body_clock lifts it and notes
  // whether it ran out short of `wanted` bytes.
  std::optional<std::chrono::steady_clock::time_point> start_body_clock();
  void end_body_clock(const std::optional<std::chrono::steady_clock::time_point>& deadline, bool short_read);

  ByteSource& src_;
  ReaderLimits limits_;
  std::string buf_;  // unparsed input starts at pos_
  size_t pos_ = 0;
  // While a head is being read: bytes of it consumed so far, and whether its
  // time limit runs (set at its first byte).
  bool in_head_ = false;
  size_t head_used_ = 0;
  std::optional<std::chrono::steady_clock::time_point> head_deadline_;
  bool body_timed_out_ = false;
};

// How a request's body is delimited, by the message framing rules of HTTP/1.1:
// Transfer-Encoding (all its field lines) naming "chunked" once and last is
// Chunked, unless another coding comes before it (Unsupported, 501); without
// chunked last, with chunked twice, or in an HTTP/1.0 request it is Bad. Without it, every
// Content-Length value (field lines and comma-separated members) must be
// plain decimal digits and all the same, else Bad; none is None. A chunked
// body that also carries Content-Length is read by its chunks and the
// connection ends after the answer (close_after).
struct BodyFraming {
  enum Kind { None, Length, Chunked, Bad, Unsupported } kind = None;
  uint64_t length = 0;  // Length: saturates at UINT64_MAX, over any bound
  bool close_after = false;
};
BodyFraming body_framing(const Request& req);

// The body length rule: a missing header counts as 0; a value that, trimmed of
// surrounding white space, is non-empty and all decimal digits is the length
// (saturating at UINT64_MAX, which is over any limit); anything else is 0.
uint64_t content_length_of(const Request& req);

// The body object: UTF-8 JSON text whose top level is an object (nesting at
// most 64 deep, within the bounds of an action message), else an empty
// object. Never throws.
json body_object(std::string_view bytes);

// What a request says about the connection: true when it stays open after the
// answer (HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with
// "Connection: keep-alive").
bool wants_keep_alive(const Request& req);

// Request target to path and query: split at the first "?", several leading "/"
// become one, a leading "/live/<digits>" is cut once, an empty path is "/".
void split_target(std::string_view target, std::string& path, std::string& query);

// Whether the request's Accept-Encoding takes gzip: named (or as x-gzip)
// with no q-value of 0.
bool accepts_gzip(const Request& req);

}  // namespace tavrin
