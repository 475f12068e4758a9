// The host-name addresses and the primary-address probe: plain socket calls,
// the same on POSIX and Winsock but for the socket's close.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win_net.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/address_text.h"
#include "platform/netif.h"

namespace tavrin {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
// Turns a failed Winsock start into false, so the callers below fall back to an empty list or
// loopback instead of throwing.
bool sockets_ready() {
  try {
    ensure_winsock();
    return true;
  } catch (...) {
    return false;
  }
}
void close_socket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
bool sockets_ready() { return true; }
void close_socket(Socket s) { ::close(s); }
#endif

}  // namespace

std::vector<std::string> host_name_addresses() {
  std::vector<std::string> out;
  char name[256] = {0};
  // The buffer is zeroed and its last byte held back, so the name stays terminated even if it is
  // cut short.
  if (!sockets_ready() || ::gethostname(name, sizeof name - 1) != 0) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type avoids getting the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &raw) != 0) return out;
  for (addrinfo* p = raw; p; p = p->ai_next)
    if (p->ai_addr) out.push_back(address_text(p->ai_addr));
  ::freeaddrinfo(raw);
  return out;
}

std::string get_lan_ip() {
  if (!sockets_ready()) return "127.0.0.1";
  Socket s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == kNoSocket) return "127.0.0.1";
  // Stays the answer unless each step below succeeds.
  std::string result = "127.0.0.1";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  // Connecting a datagram socket sends nothing; it only makes the system choose a route and with
  // it the local address that getsockname then reports.
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      std::string t = address_text(reinterpret_cast<sockaddr*>(&local));
      // An empty or unspecified address would be of no use to other devices, so loopback is kept.
      if (!t.empty() && t != "0.0.0.0") result = t;
    }
  }
  close_socket(s);
  return result;
}

}  // namespace tavrin
