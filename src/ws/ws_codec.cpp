/*
 * Turns bytes on a Connection into WebSocket frames and messages and back, and opens a client
 * connection. Incoming data has two paths: a single-frame read that reports the header bits
 * without judging them, and a message reader that enforces the protocol, joins fragments and keeps
 * its progress between calls. Outgoing data shares one header builder, and the frame is assembled
 * whole before it is sent. The handshake comes first on a client connection and puts surplus bytes
 * back as pending input. When it agrees to compression, the message reader must be told before the
 * first compressed frame, or it fails that frame.
 */
#include "ws/ws_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "util/encoding.h"
#include "util/json_text.h"
#include "util/text.h"
#include "ws/ws_deflate.h"

namespace tavrin {
namespace {

// Largest piece of a payload asked for in one receive. Memory for a payload
// grows by at most this much ahead of the bytes that actually arrived, so a
// peer's length claim alone never makes us allocate.
constexpr size_t kPayloadChunk = 16 * 1024;

// Reads exactly n bytes, repeating receives for the part still missing.
// False when the peer closed or the connection failed before all arrived.
bool read_exact(Connection& c, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = c.read(p, n);
    // A close (0) and a failure (-1) end the same way here, so callers can't tell them apart.
    // Bytes already copied into buf stay there.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Writes the header of an unmasked or masked FIN frame; returns its length.
size_t put_header(unsigned char* h, int opcode, size_t n, bool masked) {
  // h needs room for 10 bytes. The shortest length form is chosen: 300 bytes masked gives 0xFE
  // (0x80 | 126), then 0x01 0x2C. A masked frame's key is not written here; the caller puts it
  // right after the returned length.
  const unsigned char mask_bit = masked ? 0x80 : 0x00;
  h[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
  if (n <= 125) {
    h[1] = static_cast<unsigned char>(mask_bit | n);
    return 2;
  }
  if (n <= 0xFFFF) {
    h[1] = static_cast<unsigned char>(mask_bit | 126);
    h[2] = static_cast<unsigned char>(n >> 8);
    h[3] = static_cast<unsigned char>(n);
    return 4;
  }
  h[1] = static_cast<unsigned char>(mask_bit | 127);
  const uint64_t v = n;
  // The high byte goes first: i = 0 shifts by 56, i = 7 by 0.
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  return 10;
}

// XOR undoes itself, so the same call masks and unmasks. start is the offset of data[0] within the
// frame's payload, which keeps the key in step when a payload is handled in pieces.
void apply_mask(char* data, size_t n, const unsigned char key[4], size_t start = 0) {
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[(start + i) & 3]);
}

}  // namespace

// kind stays Closed until the very end, so each early return reports a stream that broke off.
// Other fields may be filled by then; look at kind first.
WsReadResult ws_recv_frame(Connection& c, size_t max_payload) {
  WsReadResult res;
  unsigned char h[2];
  if (!read_exact(c, h, 2)) return res;
  const int opcode = h[0] & 0x0F;
  const bool masked = (h[1] & 0x80) != 0;
  res.fin = (h[0] & 0x80) != 0;
  res.rsv = (h[0] >> 4) & 0x07;
  res.masked = masked;
  // Values up to 125 are the length itself; 126 and 127 announce a 2-byte or 8-byte length that
  // follows, high byte first.
  uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    unsigned char e[2];
    if (!read_exact(c, e, 2)) return res;
    len = (uint64_t{e[0]} << 8) | e[1];
  } else if (len == 127) {
    unsigned char e[8];
    if (!read_exact(c, e, 8)) return res;
    len = 0;
    for (unsigned char b : e) len = (len << 8) | b;
  }
  // A control frame (close, ping, pong, and the reserved 11 to 15) carries at
  // most 125 bytes; a longer one is a broken or hostile peer.
  if (len > max_payload || (opcode >= 8 && len > 125)) {
    // The mask key and payload are still unread at this point, so the next read would not start on
    // a frame boundary. The connection can't be used for further frames.
    res.kind = WsReadResult::TooLarge;
    res.opcode = opcode;
    return res;
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked && !read_exact(c, key, 4)) return res;

  std::string payload;
  // The bound check above already held len to max_payload, a size_t, so this cast loses nothing.
  const size_t total = static_cast<size_t>(len);
  size_t got = 0;
  while (got < total) {
    const size_t want = std::min(kPayloadChunk, total - got);
    payload.resize(got + want);
    if (!read_exact(c, payload.data() + got, want)) return res;
    got += want;
  }
  if (masked) apply_mask(payload.data(), payload.size(), key);
  res.kind = WsReadResult::Frame;
  res.opcode = opcode;
  res.payload = std::move(payload);
  return res;
}

WsMessageReader::WsMessageReader(Connection& c, WsPeer peer, size_t max_message)
    : c_(c), peer_(peer), max_(max_message) {}

// Drops the message in progress but leaves the rest of the offending frame unread, so the caller
// must end the connection with this code instead of calling next() again.
WsMessage WsMessageReader::fail(int code, std::string why) {
  WsMessage m;
  m.kind = WsMessage::Fail;
  m.code = code;
  m.why = std::move(why);
  in_message_ = false;
  compressed_ = false;
  message_.clear();
  return m;
}

// Loops over frames until there is something to hand back. A control frame between two fragments
// is returned at once, and the half-built message waits in the members for the next call.
WsMessage WsMessageReader::next() {
  // This flag is local, so it has to be rebuilt when a call resumes a fragmented message after a
  // control frame. The decoder state itself lives on in utf8_.
  bool checking = in_message_ && message_opcode_ == WS_TEXT && !compressed_;
  for (;;) {
    unsigned char h[2];
    if (!read_exact(c_, h, 2)) return {};
    const bool fin = (h[0] & 0x80) != 0;
    const int opcode = h[0] & 0x0F;
    const bool masked = (h[1] & 0x80) != 0;
    const bool control = opcode >= 8;
    uint64_t len = h[1] & 0x7F;
    // RSV1 marks a compressed message, on its first frame only, once agreed.
    const bool rsv1 = (h[0] & 0x40) != 0;
    // 0x70 covers all three RSV bits. Past this line, a set RSV1 implies that compression was
    // agreed.
    if (!compressed_ok_ && (h[0] & 0x70)) return fail(WS_CLOSE_PROTOCOL, "RSV bit without an extension");
    if (h[0] & 0x30) return fail(WS_CLOSE_PROTOCOL, "RSV2 or RSV3 set");
    if (rsv1 && (control || opcode == 0)) return fail(WS_CLOSE_PROTOCOL, "RSV1 outside a message's first frame");
    if ((opcode >= 3 && opcode <= 7) || opcode >= 11) return fail(WS_CLOSE_PROTOCOL, "reserved opcode");
    if (control && !fin) return fail(WS_CLOSE_PROTOCOL, "fragmented control frame");
    // len is still the raw 7-bit field here. Both 126 and 127 exceed 125, so a control frame is
    // turned away before any extended length is read.
    if (control && len > 125) return fail(WS_CLOSE_PROTOCOL, "control frame over 125 bytes");
    if (peer_ == WsPeer::Client && !masked) return fail(WS_CLOSE_PROTOCOL, "unmasked client frame");
    if (peer_ == WsPeer::Server && masked) return fail(WS_CLOSE_PROTOCOL, "masked server frame");
    if (opcode == 0 && !in_message_) return fail(WS_CLOSE_PROTOCOL, "continuation with nothing to continue");
    if ((opcode == WS_TEXT || opcode == WS_BINARY) && in_message_)
      return fail(WS_CLOSE_PROTOCOL, "new data frame inside a fragmented message");
    if (len == 126) {
      unsigned char e[2];
      if (!read_exact(c_, e, 2)) return {};
      len = (uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (!read_exact(c_, e, 8)) return {};
      if (e[0] & 0x80) return fail(WS_CLOSE_PROTOCOL, "length with its top bit set");
      len = 0;
      for (unsigned char b : e) len = (len << 8) | b;
    }
    // message_ is empty when a new message starts, so held counts only earlier fragments. Control
    // frames are not charged to the message.
    const size_t held = control ? 0 : message_.size();
    // With max_ at 100 and 60 bytes held, a fragment of 40 passes and one of 41 fails. For a
    // compressed message this bounds the compressed bytes; the inflated size is bounded separately
    // at the end.
    if (!control && (len > max_ || held + len > max_)) return fail(WS_CLOSE_TOO_BIG, "message over the bound");
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked && !read_exact(c_, key, 4)) return {};

    // Only the first frame of a data message sets this state. Continuations and control frames
    // must leave it alone, or the opcode, the compression mark and the UTF-8 progress would be
    // lost.
    if (!control && opcode != 0) {
      in_message_ = true;
      message_opcode_ = opcode;
      message_.clear();
      compressed_ = rsv1;
      // A compressed text is checked once inflated.
      checking = opcode == WS_TEXT && !rsv1;
      utf8_.reset();
    }
    std::string control_payload;
    // Control payloads get their own buffer so that a ping between fragments is not mixed into the
    // message.
    std::string& into = control ? control_payload : message_;
    const size_t total = static_cast<size_t>(len);
    size_t got = 0;
    while (got < total) {
      // What has arrived is unmasked and checked at once, so a bad byte
      // fails the connection without waiting for the rest of the frame.
      const size_t want = std::min(kPayloadChunk, total - got);
      const size_t at = into.size();
      into.resize(at + want);
      // A single receive rather than read_exact, which would hold back bytes that have arrived
      // until the whole piece was there.
      const ssize_t r = c_.read(into.data() + at, want);
      if (r <= 0) return {};
      // Cuts the buffer back to what arrived; otherwise the UTF-8 check would also read the zero
      // filler, and the next piece would land after a gap.
      into.resize(at + static_cast<size_t>(r));
      // got keeps the key in phase: after a first receive of 5 bytes, the next byte is unmasked
      // with key[1].
      if (masked) apply_mask(into.data() + at, static_cast<size_t>(r), key, got);
      got += static_cast<size_t>(r);
      // Only the new bytes are fed. A character split over two receives, such as 0xC3 then 0xA9,
      // is carried inside utf8_.
      if (checking && !control && !utf8_.feed(std::string_view(into).substr(at)))
        return fail(WS_CLOSE_INVALID_DATA, "text not UTF-8");
    }
    if (control) {
      WsMessage m;
      m.kind = WsMessage::Control;
      m.opcode = opcode;
      m.payload = std::move(control_payload);
      return m;
    }
    // More fragments follow, so the loop goes on with message_, checking and utf8_ as they are.
    if (!fin) continue;
    // feed accepts a text that stops midway through a character, since more could come; only at
    // the final fragment is that an error.
    if (checking && !utf8_.complete()) return fail(WS_CLOSE_INVALID_DATA, "text ends inside a character");
    WsMessage m;
    m.kind = WsMessage::Data;
    m.opcode = message_opcode_;
    if (compressed_) {
      // Inflation waits for the last fragment and takes the joined bytes in one go, writing into
      // m.payload with max_ as its limit.
      switch (pmd_inflate(message_, max_, m.payload)) {
        case PmdInflate::Ok: break;
        case PmdInflate::TooBig: return fail(WS_CLOSE_TOO_BIG, "message over the bound once inflated");
        case PmdInflate::Bad: return fail(WS_CLOSE_INVALID_DATA, "compressed data that does not inflate");
      }
      if (message_opcode_ == WS_TEXT && !is_valid_utf8(m.payload)) return fail(WS_CLOSE_INVALID_DATA, "text not UTF-8");
      compressed_ = false;
      message_.clear();
      in_message_ = false;
      return m;
    }
    m.payload = std::move(message_);
    // A moved-from string has an unspecified value, and the size of message_ counts toward the
    // next message's bound, so it is emptied explicitly.
    message_.clear();
    in_message_ = false;
    return m;
  }
}

// Within 1000 to 4999, this leaves out 1004 to 1006 and 1012 to 2999.
bool ws_close_code_valid(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

// Code 1002 becomes 0x03 0xEA. The reason is not shortened here: the code takes two of a control
// frame's 125 bytes, so the caller has 123 for the reason.
std::string ws_close_payload(int code, std::string_view reason) {
  std::string p;
  p += static_cast<char>((code >> 8) & 0xFF);
  p += static_cast<char>(code & 0xFF);
  p.append(reason.data(), reason.size());
  return p;
}

std::string ws_close_reply(std::string_view received) {
  if (received.empty()) return {};
  if (received.size() < 2) return ws_close_payload(WS_CLOSE_PROTOCOL);
  // The casts matter where char is signed: 0xEA would otherwise extend to a negative number and
  // spoil the code.
  const int code = (static_cast<unsigned char>(received[0]) << 8) | static_cast<unsigned char>(received[1]);
  if (!ws_close_code_valid(code) || !is_valid_utf8(received.substr(2))) return ws_close_payload(WS_CLOSE_PROTOCOL);
  return std::string(received.substr(0, 2));
}

std::string ws_encode_frame(int opcode, std::string_view payload) {
  unsigned char h[10];
  const size_t hl = put_header(h, opcode, payload.size(), false);
  std::string out;
  out.reserve(hl + payload.size());
  out.append(reinterpret_cast<const char*>(h), hl);
  out.append(payload.data(), payload.size());
  return out;
}

std::string ws_encode_compressed_frame(int opcode, std::string_view compressed) {
  std::string out = ws_encode_frame(opcode, compressed);
  // RSV1 is bit 0x40 of the first byte, so a text frame's 0x81 becomes 0xC1.
  out[0] = static_cast<char>(out[0] | 0x40);
  return out;
}

// Anything that can't be compressed maps to slot 0, which also keeps the index inside the 16
// entries. The size test matches the one in ws_encode_message, so a compressed slot never holds a
// plain frame.
int MessageFrames::slot(int window_bits) const {
  return window_bits >= 9 && window_bits <= 15 && text_.size() >= PMD_MIN_SIZE ? window_bits : 0;
}

// Fills the slot without a lock, so every needed frame must be made before other threads call
// made(). The reference points into this object; copying the shared_ptr keeps the bytes alive
// after clear().
const MessageFrames::Bytes& MessageFrames::frame(int window_bits) {
  const int s = slot(window_bits);
  Bytes& f = frames_[static_cast<size_t>(s)];
  if (!f) f = std::make_shared<const std::string>(ws_encode_message(WS_TEXT, text_, s));
  return f;
}

// window_bits is not range-checked here: any nonzero value goes on to pmd_deflate when the payload
// is long enough.
std::string ws_encode_message(int opcode, std::string_view payload, int window_bits) {
  if (window_bits == 0 || payload.size() < PMD_MIN_SIZE) return ws_encode_frame(opcode, payload);
  return ws_encode_compressed_frame(opcode, pmd_deflate(payload, window_bits));
}

void ws_send_frame(Connection& c, int opcode, std::string_view payload) {
  const std::string frame = ws_encode_frame(opcode, payload);
  (void)c.send_all(frame);
}

namespace {

// One masked FIN frame, RSV1 set for a compressed message, with a fresh key.
void send_masked(Connection& c, int opcode, bool compressed, std::string_view payload) {
  // Ten bytes for the longest header and four for the key, which is written straight after the
  // header so both are copied in one append.
  unsigned char h[14];
  const size_t hl = put_header(h, opcode, payload.size(), true);
  if (compressed) h[0] = static_cast<unsigned char>(h[0] | 0x40);
  unsigned char* key = h + hl;
  // A frame with a predictable key must not go out: without a fresh key there is no frame.
  if (!fill_secure_random(key, 4)) return;
  std::string frame;
  frame.reserve(hl + 4 + payload.size());
  frame.append(reinterpret_cast<const char*>(h), hl + 4);
  frame.append(payload.data(), payload.size());
  // Masking is done on the copy in frame, because payload is only a view of the caller's bytes.
  apply_mask(frame.data() + hl + 4, payload.size(), key);
  (void)c.send_all(frame);
}

}  // namespace

void ws_send_frame_masked(Connection& c, int opcode, std::string_view payload) {
  send_masked(c, opcode, false, payload);
}

void ws_send_compressed_frame_masked(Connection& c, int opcode, std::string_view compressed) {
  send_masked(c, opcode, true, compressed);
}

std::string ws_accept_value(std::string_view key) {
  // The key is used as the base64 text that was sent in the header, not decoded first.
  std::string material(key);
  material += WS_GUID;
  return base64_encode(sha1(material));
}

namespace {

// A header value from the peer, fit for a log line: printable ASCII, at most 120 characters.
std::string loggable(std::string_view v) {
  std::string out;
  // Works byte by byte, so a two-byte UTF-8 character shows as two question marks.
  for (char ch : v.substr(0, 120)) out += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
  return out;
}

// What is wrong with a 101 answer's headers for the key sent and the
// compression offered (if any); "" when nothing. `compressed`: the answer
// agreed to compression.
std::string check_upgrade_answer(std::string_view head, const std::string& key, bool offered, bool& compressed) {
  bool upgrade = false, connection = false, accept_seen = false, accept_ok = false;
  std::string extensions;  // every Sec-WebSocket-Extensions value, as one list
  // Skips the status line. From here on, pos sits on the CR LF before the next header line.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    // end == start means an empty line, which closes the head.
    if (end == std::string_view::npos || end == start) break;
    const std::string_view line = head.substr(start, end - start);
    pos = end;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    // For Upgrade and Connection, one fitting line among several is enough, since later lines
    // can't unset the flag.
    if (iequals(name, "Upgrade")) upgrade = upgrade || iequals(value, "websocket");
    else if (iequals(name, "Connection")) connection = connection || has_token(value, "upgrade");
    else if (iequals(name, "Sec-WebSocket-Accept")) {
      // Two accept headers are as wrong as a wrong one.
      accept_ok = !accept_seen && value == ws_accept_value(key);
      accept_seen = true;
    } else if (iequals(name, "Sec-WebSocket-Extensions") && !value.empty()) {
      if (!offered) return "extension non demandée";
      // Repeated lines are joined with commas so that the offer check judges them together as one
      // list.
      if (!extensions.empty()) extensions += ", ";
      extensions += value;
    } else if (iequals(name, "Sec-WebSocket-Protocol") && !value.empty()) {
      return "sous-protocole non demandé";
    }
  }
  if (!upgrade) return "Upgrade absent";
  if (!connection) return "Connection sans upgrade";
  if (!accept_ok) return "Sec-WebSocket-Accept faux";
  // Only an answer this side can keep to: compression as offered, or none.
  if (offered && !pmd_client_accepts(extensions, compressed)) return "extension non conforme à l'offre : " + loggable(extensions);
  return "";
}

}  // namespace

// Ends in one of four ways: ok, refused, a text in error, or an exception when sending or
// receiving fails. Only a 101 answer gets as far as the header check.
WsClientHandshake ws_client_handshake_checked(Connection& c, const std::string& host, const std::string& path,
                                              size_t max_head, bool offer_compression) {
  WsClientHandshake res;
  const std::string key = base64_encode(secure_random_bytes(16));
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  if (offer_compression) {
    req += "Sec-WebSocket-Extensions: ";
    req += PMD_CLIENT_OFFER;
    req += "\r\n";
  }
  req += "\r\n";
  if (!c.send_all(req)) throw std::runtime_error(c.error_text());

  std::string buf;
  char chunk[4096];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    ssize_t r = c.read(chunk, sizeof chunk);
    if (r == 0) {
      res.refused = true;
      return res;
    }
    if (r < 0) throw std::runtime_error(c.error_text());
    // The blank line may straddle two reads, so the search backs up three bytes: with 100 bytes
    // held, ending in CR LF CR, it resumes at 97.
    const size_t from = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf.append(chunk, static_cast<size_t>(r));
    end = buf.find("\r\n\r\n", from);
    if (end == std::string::npos && buf.size() > max_head) {
      res.refused = true;
      return res;
    }
  }
  end += 4;
  // The loop's own bound applies only while no end is found. One read can both pass max_head and
  // complete the head, so the finished length is checked again.
  if (end > max_head) {
    res.refused = true;
    return res;
  }
  // Whatever followed the head already belongs to the frame stream.
  c.pending_input.insert(0, buf, end, std::string::npos);
  // The status text is 12 characters, and a space or CR must come next, so a code such as 1010 is
  // not taken for 101.
  const bool switching = (buf.compare(0, 12, "HTTP/1.1 101") == 0 || buf.compare(0, 12, "HTTP/1.0 101") == 0) &&
                         (buf.size() == 12 || buf[12] == ' ' || buf[12] == '\r');
  if (!switching) {
    res.refused = true;
    return res;
  }
  // The view stops after the blank line, so frame bytes that came in the same read are not parsed
  // as headers.
  res.error = check_upgrade_answer(std::string_view(buf).substr(0, end), key, offer_compression, res.compressed);
  res.ok = res.error.empty();
  // Keeps the promise that compressed is set only together with ok, whatever the header check left
  // in it.
  if (!res.ok) res.compressed = false;
  return res;
}

// Gives up the distinction between a refusal and a faulty answer; connection failures still throw.
bool ws_client_handshake(Connection& c, const std::string& host, const std::string& path, size_t max_head) {
  return ws_client_handshake_checked(c, host, path, max_head).ok;
}

}  // namespace tavrin
