#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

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

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};
struct AddrinfoDeleter {
  void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};

}  // namespace

std::vector<std::pair<std::string, std::string>> interface_addresses() {
  std::vector<std::pair<std::string, std::string>> out;
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return out;
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  for (ifaddrs* p = raw; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    out.emplace_back(p->ifa_name ? p->ifa_name : "", text_of(p->ifa_addr));
  }
  return out;
}

std::vector<std::string> host_name_addresses() {
  std::vector<std::string> out;
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &raw) != 0) return out;
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  for (addrinfo* p = raw; p; p = p->ai_next)
    if (p->ai_addr) out.push_back(text_of(p->ai_addr));
  return out;
}

std::string get_lan_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  std::string result = "127.0.0.1";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      std::string t = text_of(reinterpret_cast<sockaddr*>(&local));
      if (!t.empty() && t != "0.0.0.0") result = t;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace tavrin
