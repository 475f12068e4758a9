/*
 * Sends single UDP datagrams and receives them on a bound IPv4 socket, through POSIX calls.
 * udp_send keeps nothing between calls: it resolves, opens, sends and closes each time. bind opens
 * the receiving socket, and the receiver it returns owns the descriptor until its destructor
 * closes it. receive waits in poll, then reads without blocking.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/address_text.h"
#include "util/files.h"

namespace tavrin {

std::string udp_send(const std::string& host, int port, const std::string& bytes) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res)) return gai_strerror(rc);
  std::string err = "no address";
  // Addresses are tried in order until one takes the whole datagram; if none does, the caller gets
  // the last one's error.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno_text(errno);
      continue;
    }
    ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, ai->ai_addr, ai->ai_addrlen);
    // errno is read before close, which may overwrite it.
    err = n == static_cast<ssize_t>(bytes.size()) ? "" : errno_text(errno);
    ::close(fd);
    if (err.empty()) break;
  }
  ::freeaddrinfo(res);
  return err;
}

std::unique_ptr<UdpReceiver> UdpReceiver::bind(const std::string& address, int port, std::string& err) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    err = "bad address " + address;
    return nullptr;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno_text(errno);
    return nullptr;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = errno_text(errno);
    ::close(fd);
    return nullptr;
  }
  // For port 0 the system picks a free port, so the real one is read back into sa.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::unique_ptr<UdpReceiver>(new UdpReceiver(fd, ntohs(sa.sin_port)));
}

UdpReceiver::~UdpReceiver() { ::close(fd_); }

bool UdpReceiver::receive(std::string& bytes, std::string& peer, size_t max, std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  // The spare byte reveals an oversized datagram: with max 1024, one of 1500 bytes leaves 1025.
  bytes.resize(max + 1);
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  // A datagram can be dropped after poll reported it; MSG_DONTWAIT then fails instead of blocking
  // past the timeout.
  ssize_t n = ::recvfrom(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    bytes.clear();
    return false;
  }
  bytes.resize(static_cast<size_t>(n));
  peer = address_text(reinterpret_cast<const sockaddr*>(&from));
  return true;
}

}  // namespace tavrin
