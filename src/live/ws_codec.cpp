#include "live/ws_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "util/encoding.h"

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
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Writes the header of an unmasked or masked FIN frame; returns its length.
size_t put_header(unsigned char* h, int opcode, size_t n, bool masked) {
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
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  return 10;
}

void apply_mask(char* data, size_t n, const unsigned char key[4], size_t start = 0) {
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[(start + i) & 3]);
}

}  // namespace

WsReadResult ws_recv_frame(Connection& c, size_t max_payload) {
  WsReadResult res;
  unsigned char h[2];
  if (!read_exact(c, h, 2)) return res;
  const int opcode = h[0] & 0x0F;
  const bool masked = (h[1] & 0x80) != 0;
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
    res.kind = WsReadResult::TooLarge;
    res.opcode = opcode;
    return res;
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked && !read_exact(c, key, 4)) return res;

  std::string payload;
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

std::string ws_encode_frame(int opcode, std::string_view payload) {
  unsigned char h[10];
  const size_t hl = put_header(h, opcode, payload.size(), false);
  std::string out;
  out.reserve(hl + payload.size());
  out.append(reinterpret_cast<const char*>(h), hl);
  out.append(payload.data(), payload.size());
  return out;
}

void ws_send_frame(Connection& c, int opcode, std::string_view payload) {
  const std::string frame = ws_encode_frame(opcode, payload);
  (void)c.send_all(frame);
}

void ws_send_frame_masked(Connection& c, int opcode, std::string_view payload) {
  unsigned char h[14];
  const size_t hl = put_header(h, opcode, payload.size(), true);
  unsigned char* key = h + hl;
  // A frame with a predictable key must not go out: without a fresh key there is no frame.
  if (!fill_secure_random(key, 4)) return;
  std::string frame;
  frame.reserve(hl + 4 + payload.size());
  frame.append(reinterpret_cast<const char*>(h), hl + 4);
  frame.append(payload.data(), payload.size());
  apply_mask(frame.data() + hl + 4, payload.size(), key);
  (void)c.send_all(frame);
}

std::string ws_accept_value(std::string_view key) {
  std::string material(key);
  material += WS_GUID;
  return base64_encode(sha1(material));
}

bool ws_client_handshake(Connection& c, const std::string& host, const std::string& path, size_t max_head) {
  const std::string key = base64_encode(secure_random_bytes(16));
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!c.send_all(req)) throw std::runtime_error(c.error_text());

  std::string buf;
  char chunk[4096];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    ssize_t r = c.read(chunk, sizeof chunk);
    if (r == 0) return false;
    if (r < 0) throw std::runtime_error(c.error_text());
    const size_t from = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf.append(chunk, static_cast<size_t>(r));
    end = buf.find("\r\n\r\n", from);
    if (end == std::string::npos && buf.size() > max_head) return false;
  }
  end += 4;
  if (end > max_head) return false;
  // Whatever followed the head already belongs to the frame stream.
  c.pending_input.insert(0, buf, end, std::string::npos);
  return buf.compare(0, 12, "HTTP/1.1 101") == 0 || buf.compare(0, 12, "HTTP/1.0 101") == 0;
}

}  // namespace tavrin
