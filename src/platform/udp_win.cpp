// Windows back end of platform/udp.h: Winsock.
#include "platform/udp.h"

#include "platform/address_text.h"
#include "platform/win_net.h"

namespace tavrin {

std::string udp_send(const std::string& host, int port, const std::string& bytes) {
  // Name lookup and socket calls fail until Winsock is started, so this comes first.
  ensure_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res)) return wsa_error_text(rc);
  std::string err = "no address";
  // One address failing, say IPv6 without a route, moves on to the next; err holds only the latest
  // outcome, and an empty one ends the loop.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      err = wsa_error_text(WSAGetLastError());
      continue;
    }
    int n = ::sendto(s, bytes.data(), static_cast<int>(bytes.size()), 0, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    // The error code is fetched before closesocket, which may replace it.
    err = n == static_cast<int>(bytes.size()) ? "" : wsa_error_text(WSAGetLastError());
    ::closesocket(s);
    if (err.empty()) break;
  }
  ::freeaddrinfo(res);
  return err;
}

std::unique_ptr<UdpReceiver> UdpReceiver::bind(const std::string& address, int port, std::string& err) {
  ensure_winsock();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  // inet_pton accepts numeric addresses only, so a name such as "localhost" ends here instead of
  // being looked up.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    err = "bad address " + address;
    return nullptr;
  }
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    err = wsa_error_text(WSAGetLastError());
    return nullptr;
  }
  // Windows lets another program take a bound port over unless told not to.
  BOOL excl = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl), sizeof excl);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = wsa_error_text(WSAGetLastError());
    ::closesocket(s);
    return nullptr;
  }
  // sa is reused to read back the bound port, which differs from the requested one when that was
  // 0.
  int len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  // The receiver takes over the socket, carried as an int; as_socket turns it back into the handle
  // for each later call.
  return std::unique_ptr<UdpReceiver>(new UdpReceiver(as_fd(s), ntohs(sa.sin_port)));
}

UdpReceiver::~UdpReceiver() { ::closesocket(as_socket(fd_)); }

bool UdpReceiver::receive(std::string& bytes, std::string& peer, size_t max, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{as_socket(fd_), POLLRDNORM, 0};
  // Zero is a timeout and a negative result a failed poll; both leave bytes and peer as the caller
  // passed them.
  if (::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) <= 0) return false;
  bytes.resize(max + 1);
  sockaddr_storage from{};
  int len = sizeof from;
  int n = ::recvfrom(as_socket(fd_), bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    // A datagram longer than the buffer: Windows reports it, cut, as an error.
    if (WSAGetLastError() == WSAEMSGSIZE) {
      // n is negative here, so bytes keeps the max + 1 length set before the call: with max 1024,
      // a 1500-byte datagram yields 1025 bytes, and a size above max tells the caller it was cut.
      peer = address_text(reinterpret_cast<const sockaddr*>(&from));
      return true;
    }
    bytes.clear();
    return false;
  }
  // Shrinks the buffer to what arrived; an empty datagram gives empty bytes and still returns
  // true.
  bytes.resize(static_cast<size_t>(n));
  peer = address_text(reinterpret_cast<const sockaddr*>(&from));
  return true;
}

}  // namespace tavrin
