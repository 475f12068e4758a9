// UDP: sending one datagram (the OSC messages of the automations and of the
// OSC feedback): the name looked up, a socket opened, the bytes sent without
// waiting, the socket closed; and a bound socket that receives datagrams
// (the OSC input). Any thread; each udp_send call is independent; one
// UdpReceiver is read by one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tavrin {

// "" when the datagram left, else the system's error text.
std::string udp_send(const std::string& host, int port, const std::string& bytes);

class UdpReceiver {
 public:
  // A socket bound to `address` (an IPv4 literal: "127.0.0.1", "0.0.0.0")
  // and `port`; nullptr with the system's text in `err` when it cannot be.
  static std::unique_ptr<UdpReceiver> bind(const std::string& address, int port, std::string& err);
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // Waits at most `timeout` for one datagram of at most `max` bytes (a longer
  // one is cut to max + 1 bytes, so the caller can tell). False when none came.
  // `peer`: the sender's numeric address ("127.0.0.1", "::1").
  bool receive(std::string& bytes, std::string& peer, size_t max, std::chrono::milliseconds timeout);
  int port() const { return port_; }

 private:
  UdpReceiver(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

}  // namespace tavrin
