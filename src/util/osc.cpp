/*
 * Translates between OSC datagrams and messages with typed arguments. Decoding goes from
 * osc_decode to decode_packet, which calls itself for the elements of a bundle and hands single
 * messages to decode_message, which reads through a Cursor that only moves forward. One malformed
 * element fails the whole datagram, and the partly filled list is dropped. Encoding writes a
 * single message, collecting type tags and argument data in separate strings because all the tags
 * go ahead of the data.
 */
#include "util/osc.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tavrin {

namespace {

// The first NUL is added even when the length is already a multiple of 4, because it ends the
// string: "abc" grows to 4 bytes, "abcd" to 8.
void pad4(std::string& s) {
  s.push_back('\0');
  while (s.size() % 4) s.push_back('\0');
}

void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_be64(std::string& out, uint64_t v) {
  put_be32(out, static_cast<uint32_t>(v >> 32));
  put_be32(out, static_cast<uint32_t>(v));
}

// A reader over one message or bundle: every read checks what is left.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : b_(bytes) {}
  bool done() const { return pos_ == b_.size(); }

  // An OSC string: bytes up to a NUL, then NULs to the next multiple of 4.
  bool string(std::string& out, size_t max) {
    const size_t nul = b_.find('\0', pos_);
    if (nul == std::string_view::npos || nul - pos_ > max) return false;
    out.assign(b_.substr(pos_, nul - pos_));
    // A NUL at index 3 gives end 4, one at index 4 gives end 8. Every read leaves pos_ at a
    // multiple of 4, so indexes from the start of the view can be rounded directly.
    const size_t end = (nul + 4) & ~size_t{3};
    if (end > b_.size()) return false;
    for (size_t i = nul; i < end; ++i)
      if (b_[i] != '\0') return false;
    pos_ = end;
    return true;
  }
  bool be32(uint32_t& v) {
    // pos_ never passes the end, so the subtraction cannot wrap.
    if (b_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b_[pos_ + i]);
    pos_ += 4;
    return true;
  }
  bool be64(uint64_t& v) {
    uint32_t hi, lo;
    if (!be32(hi) || !be32(lo)) return false;
    v = (uint64_t{hi} << 32) | lo;
    return true;
  }
  bool blob(std::string& out) {
    uint32_t n;
    // The length is checked unpadded here and padded below: n = 5 takes up 8 bytes, of which the
    // first 5 go to out.
    if (!be32(n) || n > b_.size() - pos_) return false;
    const size_t end = pos_ + ((static_cast<size_t>(n) + 3) & ~size_t{3});
    if (end > b_.size()) return false;
    out.assign(b_.substr(pos_, n));
    pos_ = end;
    return true;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

bool decode_message(std::string_view bytes, OscMessage& m) {
  Cursor c(bytes);
  if (!c.string(m.address, kOscMaxAddress) || m.address.empty() || m.address[0] != '/') return false;
  if (c.done()) return true;  // no type tag string: a message without arguments (older senders)
  std::string tags;
  // One more than kOscMaxArgs, for the leading comma.
  if (!c.string(tags, kOscMaxArgs + 1) || tags.empty() || tags[0] != ',') return false;
  for (size_t i = 1; i < tags.size(); ++i) {
    uint32_t v32;
    uint64_t v64;
    std::string s;
    switch (tags[i]) {
      case 'i':
        if (!c.be32(v32)) return false;
        // The step through int32_t keeps the sign: ff ff ff ff becomes -1, not 4294967295.
        m.args.emplace_back(static_cast<int64_t>(static_cast<int32_t>(v32)));
        break;
      case 'c':
        if (!c.be32(v32)) return false;
        m.args.emplace_back(static_cast<int64_t>(v32));
        break;
      case 'f': {
        if (!c.be32(v32)) return false;
        float f;
        std::memcpy(&f, &v32, 4);
        // Infinity minus itself is NaN, which also differs from 0, so the second test catches both
        // infinities.
        if (f != f || f - f != 0) return false;  // NaN and infinities have no JSON form
        m.args.emplace_back(static_cast<double>(f));
        break;
      }
      case 'h':
        if (!c.be64(v64)) return false;
        m.args.emplace_back(static_cast<int64_t>(v64));
        break;
      case 'd': {
        if (!c.be64(v64)) return false;
        double d;
        std::memcpy(&d, &v64, 8);
        if (d != d || d - d != 0) return false;
        m.args.emplace_back(d);
        break;
      }
      case 's':
      case 'S':
        if (!c.string(s, kOscMaxDatagram)) return false;
        m.args.emplace_back(std::move(s));
        break;
      case 'b':
        if (!c.blob(s)) return false;
        m.args.emplace_back(std::move(s));
        break;
      case 'T':
      case 'I':
        m.args.emplace_back(true);
        break;
      case 'F':
        m.args.emplace_back(false);
        break;
      case 'N':
        m.args.emplace_back(nullptr);
        break;
      default:
        return false;  // arrays and types this reader does not know
    }
  }
  return c.done();
}

bool decode_packet(std::string_view bytes, int depth, std::vector<OscMessage>& out) {
  if (bytes.size() % 4 || bytes.empty()) return false;
  if (bytes[0] == '/') {
    if (out.size() >= kOscMaxMessages) return false;
    OscMessage m;
    if (!decode_message(bytes, m)) return false;
    out.push_back(std::move(m));
    return true;
  }
  // The explicit length keeps the NUL in the view; a length taken from the literal would stop
  // before it.
  static constexpr std::string_view kBundle("#bundle\0", 8);
  if (depth >= kOscMaxBundleDepth || bytes.substr(0, 8) != kBundle || bytes.size() < 16) return false;
  size_t pos = 16;  // the tag, then the 8-byte time tag
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[pos + i]);
    pos += 4;
    if (n > bytes.size() - pos) return false;
    // An element whose length is 0 or not a multiple of 4 is refused by the first check of the
    // inner call.
    if (!decode_packet(bytes.substr(pos, n), depth + 1, out)) return false;
    pos += n;
  }
  return true;
}

}  // namespace

std::optional<std::vector<OscMessage>> osc_decode(std::string_view datagram) {
  if (datagram.size() > kOscMaxDatagram) return std::nullopt;
  std::vector<OscMessage> out;
  if (!decode_packet(datagram, 0, out)) return std::nullopt;
  // A bundle of just its 16-byte header gives an empty list, not nullopt.
  return out;
}

// For "/a" with 1 and true, the result is "/a" padded to 4 bytes, ",iT" padded to 4, then 00 00 00
// 01: 12 bytes in all.
std::string osc_encode(const std::string& address, const std::vector<json>& args) {
  std::string msg = address;
  pad4(msg);
  std::string tags = ",";
  std::string data;
  for (const auto& a : args) {
    if (a.is_number_integer()) {
      // Unsigned values past INT64_MAX are cut to it, as a plain conversion would turn them
      // negative.
      const int64_t v = a.is_number_unsigned() && a.get<uint64_t>() > INT64_MAX ? INT64_MAX : a.get<int64_t>();
      if (v >= INT32_MIN && v <= INT32_MAX) {
        tags += 'i';
        put_be32(data, static_cast<uint32_t>(static_cast<int32_t>(v)));
      } else {
        tags += 'h';
        put_be64(data, static_cast<uint64_t>(v));
      }
    } else if (a.is_number()) {
      // 32 bits, as most receivers read numbers; a value past what 32 bits
      // hold goes as a 64-bit double instead of an infinity.
      const double d = a.get<double>();
      if (std::fabs(d) <= std::numeric_limits<float>::max()) {
        tags += 'f';
        const float f = static_cast<float>(d);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put_be32(data, bits);
      } else {
        tags += 'd';
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        put_be64(data, bits);
      }
    } else if (a.is_boolean()) {
      tags += a.get<bool>() ? 'T' : 'F';
    } else if (a.is_null()) {
      tags += 'N';
    } else {
      tags += 's';
      // Arrays and objects travel as their compact JSON text, so a receiver sees a string.
      std::string s = a.is_string() ? a.get<std::string>() : compact(a);
      if (size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);  // an OSC string ends at its first NUL
      pad4(s);
      data += s;
    }
  }
  pad4(tags);
  return msg + tags + data;
}

}  // namespace tavrin
