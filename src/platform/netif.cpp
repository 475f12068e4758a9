#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace tavrin {

namespace {

bool skipped(const std::string& ip) { return ip.rfind("127.", 0) == 0 || ip.find(':') != std::string::npos; }

NicEntry entry(std::string name, std::string ip) {
  NicEntry e;
  e.apipa = ip.rfind("169.254.", 0) == 0;
  e.preferred = !e.apipa;
  e.name = std::move(name);
  e.ip = std::move(ip);
  return e;
}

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

}  // namespace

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

std::vector<NicEntry> build_nic_listing(const std::vector<std::pair<std::string, std::string>>& interfaces,
                                        const std::function<std::vector<std::string>()>& host_addresses,
                                        const std::function<std::string()>& lan_ip) {
  std::vector<NicEntry> out;
  for (const auto& [name, ip] : interfaces)
    if (!skipped(ip)) out.push_back(entry(name, ip));
  if (out.empty() && host_addresses) {
    for (const std::string& ip : host_addresses()) {
      if (skipped(ip)) continue;
      bool seen = std::any_of(out.begin(), out.end(), [&](const NicEntry& e) { return e.ip == ip; });
      if (!seen) out.push_back(entry(ip, ip));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const NicEntry& a, const NicEntry& b) {
    if (a.preferred != b.preferred) return a.preferred;
    return a.name < b.name;  // byte order: upper case before lower case
  });
  if (out.empty()) {
    NicEntry e;
    e.name = "Local";
    e.ip = lan_ip ? lan_ip() : std::string("127.0.0.1");
    e.apipa = false;
    e.preferred = true;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<NicEntry> get_all_nics() {
  std::vector<std::pair<std::string, std::string>> ifs;
  try {
    ifs = interface_addresses();
  } catch (...) {
  }
  return build_nic_listing(
      ifs,
      [] {
        try {
          return host_name_addresses();
        } catch (...) {
          return std::vector<std::string>{};
        }
      },
      [] { return get_lan_ip(); });
}

}  // namespace tavrin
