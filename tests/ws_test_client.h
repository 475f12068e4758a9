// A raw WebSocket page client for component tests: the upgrade request as a
// browser sends it, masked frames out, unmasked frames in, all as raw bytes
// over loopback so the tests see exactly what the service writes.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace tavrin::test {

struct WsFrameIn {
  int opcode = -1;
  std::string payload;
};

class WsTestClient {
 public:
  // rcvbuf > 0 sets SO_RCVBUF before connecting (a small window for a page that stops reading).
  explicit WsTestClient(int port, int rcvbuf = 0) : fd_(connect_loopback(port, false, rcvbuf)), port_(port) {}
  ~WsTestClient() {
    if (fd_ >= 0) close_socket(fd_);
  }
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  std::string upgrade_request(const std::string& extra_headers = "", const std::string& path = "/ws") const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" +
           extra_headers + "\r\n";
  }

  // Sends the upgrade request and returns the response head (up to the blank line).
  std::string upgrade(const std::string& extra_headers = "") {
    send_raw(upgrade_request(extra_headers));
    return read_until("\r\n\r\n");
  }

  bool send_raw(const std::string& bytes) { return send_bytes(fd_, bytes); }

  // A masked frame built by hand with a known key, as a browser would send it.
  static std::string masked(int opcode, const std::string& payload, const std::string& key = "\x37\xFA\x21\x3D") {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    size_t n = payload.size();
    if (n <= 125) {
      f += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
      f += static_cast<char>(0xFE);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xFF);
    } else {
      f += static_cast<char>(0xFF);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    f += key.substr(0, 4);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
  }
  bool send_frame(int opcode, const std::string& payload) { return send_raw(masked(opcode, payload)); }

  // A frame with its header bits chosen: FIN, RSV (bits 2..0 for RSV1..3), masking.
  static std::string frame(int opcode, const std::string& payload, bool fin, bool mask = true, int rsv = 0) {
    std::string f = masked(opcode, payload);
    f[0] = static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0F));
    if (mask) return f;
    // Unmasked: the same header without the mask bit and key, the payload in the clear.
    const size_t hl = (f[1] & 0x7F) == 126 ? 4 : (f[1] & 0x7F) == 127 ? 10 : 2;
    std::string u = f.substr(0, hl);
    u[1] = static_cast<char>(u[1] & 0x7F);
    return u + payload;
  }

  // The next whole frame, or nullopt on close or when the deadline passes.
  std::optional<WsFrameIn> read_frame(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (auto f = parse()) return f;
      if (!fill(until)) return std::nullopt;
    }
  }

  std::string read_until(const std::string& marker, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    size_t pos;
    while ((pos = buf_.find(marker)) == std::string::npos)
      if (!fill(until)) return std::string();
    std::string out = buf_.substr(0, pos + marker.size());
    buf_.erase(0, pos + marker.size());
    return out;
  }

  // True when the service closed the stream within the deadline; bytes that
  // arrive before the end are kept for read_frame().
  bool closed_within(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (fill(until)) {
    }
    return eof_;
  }

  const std::string& buffered() const { return buf_; }
  void drop_buffered() { buf_.clear(); }
  int fd() const { return fd_; }
  bool eof() const { return eof_; }

 private:
  std::optional<WsFrameIn> parse() {
    if (buf_.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
    size_t len = b[1] & 0x7F, hl = 2;
    if (len == 126) {
      if (buf_.size() < 4) return std::nullopt;
      len = (size_t{b[2]} << 8) | b[3];
      hl = 4;
    } else if (len == 127) {
      if (buf_.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      hl = 10;
    }
    if (buf_.size() < hl + len) return std::nullopt;
    WsFrameIn f;
    f.opcode = b[0] & 0x0F;
    f.payload = buf_.substr(hl, len);
    buf_.erase(0, hl + len);
    return f;
  }

  bool fill(std::chrono::steady_clock::time_point until) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (wait_readable(fd_, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv_bytes(fd_, tmp, sizeof tmp);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace tavrin::test
