/*
 * Turns received bytes into WebSocket frames, joins frames into messages, and builds the upgrade
 * answer and close payloads. A caller parses one frame from the front of its buffer, skips the
 * used bytes and hands the frame to its connection's assembler, in arrival order. The assembler
 * keeps a fragmented message between calls, and ping, pong and close frames may come between its
 * fragments without disturbing it. A broken rule gives a Fail event with the close code and drops
 * what was collected.
 */
#include "relaynode/frames.h"

#include <cstdint>

#include "ws/ws_codec.h"
#include "ws/ws_deflate.h"

namespace tavrin::relaynode {

FrameParse parse_frame(std::string_view in, size_t max_payload, Frame& f, size_t& used) {
  if (in.size() < 2) return FrameParse::Incomplete;
  const auto b0 = static_cast<unsigned char>(in[0]);
  const auto b1 = static_cast<unsigned char>(in[1]);
  const int opcode = b0 & 0x0F;
  const bool masked = (b1 & 0x80) != 0;
  uint64_t len = b1 & 0x7F;
  size_t pos = 2;
  // 126 means a 16-bit length follows and 127 a 64-bit one, high byte first: bytes 0x01 0x00 give
  // 256.
  if (len == 126) {
    if (in.size() < 4) return FrameParse::Incomplete;
    len = (uint64_t{static_cast<unsigned char>(in[2])} << 8) | static_cast<unsigned char>(in[3]);
    pos = 4;
  } else if (len == 127) {
    if (in.size() < 10) return FrameParse::Incomplete;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    if (len >> 63) return FrameParse::Bad;
    pos = 10;
  }
  const bool fin = (b0 & 0x80) != 0;
  if (opcode >= 8 && (len > 125 || !fin)) return FrameParse::Bad;
  // Judged by the declared length, so an oversized frame is refused from its header, before its
  // payload has come.
  if (len > max_payload) return FrameParse::TooLarge;
  const size_t key_at = pos;
  if (masked) pos += 4;
  // The first test keeps the subtraction from wrapping below zero; what is left after the header
  // is then compared with the length.
  if (in.size() < pos || in.size() - pos < len) return FrameParse::Incomplete;
  f.fin = fin;
  f.rsv = (b0 >> 4) & 0x07;
  f.opcode = opcode;
  f.masked = masked;
  f.payload.assign(in.data() + pos, static_cast<size_t>(len));
  if (masked) {
    const unsigned char* key = reinterpret_cast<const unsigned char*>(in.data() + key_at);
    // The four key bytes repeat along the payload: byte 5 is combined with key[1], since 5 & 3 is
    // 1.
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i & 3]);
  }
  used = pos + static_cast<size_t>(len);
  return FrameParse::Ok;
}

MessageAssembler::Out MessageAssembler::fail(int code) {
  Out out;
  out.event = Event::Fail;
  out.close_code = code;
  in_message_ = false;
  compressed_ = false;
  buf_.clear();
  return out;
}

MessageAssembler::Out MessageAssembler::message(int opcode, std::string&& data, bool compressed) {
  Out out;
  out.event = Event::Message;
  out.opcode = opcode;
  if (!compressed) {
    out.data = std::move(data);
    return out;
  }
  switch (pmd_inflate(data, max_, out.data)) {
    case PmdInflate::Ok: return out;
    case PmdInflate::TooBig: return fail(CLOSE_TOO_BIG);
    case PmdInflate::Bad: break;
  }
  return fail(CLOSE_BAD_DATA);
}

MessageAssembler::Out MessageAssembler::on_frame(Frame&& f, bool require_mask) {
  Out out;
  // RSV2 and RSV3 belong to no extension ever agreed; RSV1 to compression, once agreed.
  if (f.rsv & 0x3) return fail(CLOSE_PROTOCOL);
  const bool rsv1 = (f.rsv & 0x4) != 0;
  if (rsv1 && (!compressed_ok_ || (f.opcode != 0x1 && f.opcode != 0x2))) return fail(CLOSE_PROTOCOL);
  if (require_mask && !f.masked) return fail(CLOSE_PROTOCOL);
  switch (f.opcode) {
    case 0x8: {
      out.event = Event::Close;
      if (f.payload.size() >= 2) {
        out.close_code = (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
        out.data = f.payload.substr(2);
      }
      return out;
    }
    case 0x9:
      out.event = Event::Ping;
      out.data = std::move(f.payload);
      return out;
    case 0xA:
      out.event = Event::Pong;
      out.data = std::move(f.payload);
      return out;
    case 0x1:
    case 0x2:
      if (in_message_) return fail(CLOSE_PROTOCOL);
      if (f.payload.size() > max_) return fail(CLOSE_TOO_BIG);
      if (f.fin) return message(f.opcode, std::move(f.payload), rsv1);
      in_message_ = true;
      compressed_ = rsv1;
      opcode_ = f.opcode;
      buf_ = std::move(f.payload);
      return out;
    case 0x0: {
      if (!in_message_) return fail(CLOSE_PROTOCOL);
      // The first fragment was held to max_ too, so the subtraction cannot wrap. With max_ at 4096
      // and 4000 bytes collected, a fragment of 97 fails.
      if (f.payload.size() > max_ - buf_.size()) return fail(CLOSE_TOO_BIG);
      buf_ += f.payload;
      if (!f.fin) return out;
      // The state is reset before message() runs, so the next data frame can start a new message.
      std::string whole = std::move(buf_);
      buf_.clear();
      in_message_ = false;
      const bool compressed = compressed_;
      compressed_ = false;
      return message(opcode_, std::move(whole), compressed);
    }
    default:
      return fail(CLOSE_PROTOCOL);
  }
}

std::string upgrade_answer(std::string_view key, std::string_view offers, int& deflate_bits) {
  const PmdAgreement deflate = pmd_negotiate(offers);
  deflate_bits = deflate.server_window_bits;
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                     ws_accept_value(key) + "\r\n";
  if (deflate.agreed()) head += "Sec-WebSocket-Extensions: " + deflate.response + "\r\n";
  return head + "\r\n";
}

std::string close_payload(int code, std::string_view reason) {
  std::string p;
  p += static_cast<char>((code >> 8) & 0xFF);
  p += static_cast<char>(code & 0xFF);
  // A control frame carries at most 125 bytes; the code takes two and leaves 123 for the reason.
  p.append(reason.substr(0, 123));
  return p;
}

}  // namespace tavrin::relaynode
