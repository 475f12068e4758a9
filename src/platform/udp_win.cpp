// Windows back end of platform/udp.h: Winsock.
#include "platform/udp.h"
#include "platform/win_net.h"

namespace tavrin {

std::string udp_send(const std::string& host, int port, const std::string& bytes) {
  ensure_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res)) return wsa_error_text(rc);
  std::string err = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      err = wsa_error_text(WSAGetLastError());
      continue;
    }
    int n = ::sendto(s, bytes.data(), static_cast<int>(bytes.size()), 0, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    err = n == static_cast<int>(bytes.size()) ? "" : wsa_error_text(WSAGetLastError());
    ::closesocket(s);
    if (err.empty()) break;
  }
  ::freeaddrinfo(res);
  return err;
}

}  // namespace tavrin
