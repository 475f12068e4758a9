// Windows back end of the interface listing: GetAdaptersAddresses, with the
// adapters' friendly names ("Wi-Fi", "Ethernet").
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>
#include <vector>

#include "platform/netif.h"
#include "platform/win_net.h"
#include "platform/win_text.h"

namespace tavrin {

namespace {

std::string text_of(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> interface_addresses() {
  std::vector<std::pair<std::string, std::string>> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the call: a few tries.
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    std::string name = a->FriendlyName ? narrow(a->FriendlyName) : std::string();
    if (name.empty() && a->AdapterName) name = a->AdapterName;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa && sa->sa_family == AF_INET) out.emplace_back(name, text_of(sa));
    }
  }
  return out;
}

std::vector<std::string> host_name_addresses() {
  std::vector<std::string> out;
  try {
    ensure_winsock();
  } catch (...) {
    return out;
  }
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &raw) != 0) return out;
  for (addrinfo* p = raw; p; p = p->ai_next)
    if (p->ai_addr) out.push_back(text_of(p->ai_addr));
  ::freeaddrinfo(raw);
  return out;
}

std::string get_lan_ip() {
  try {
    ensure_winsock();
  } catch (...) {
    return "127.0.0.1";
  }
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return "127.0.0.1";
  std::string result = "127.0.0.1";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    int len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      std::string t = text_of(reinterpret_cast<sockaddr*>(&local));
      if (!t.empty() && t != "0.0.0.0") result = t;
    }
  }
  ::closesocket(s);
  return result;
}

}  // namespace tavrin
