/*
 * Walks the system's interface list once and keeps the IPv4 entries as name and address pairs; a
 * failed query gives an empty result.
 */
#include "platform/netif.h"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <memory>

#include "platform/address_text.h"

namespace tavrin {

namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

}  // namespace

std::vector<std::pair<std::string, std::string>> interface_addresses() {
  std::vector<std::pair<std::string, std::string>> out;
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return out;
  // Frees the whole list from its head, even if building a string throws.
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  for (ifaddrs* p = raw; p; p = p->ifa_next) {
    // Entries without an address are possible.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    out.emplace_back(p->ifa_name ? p->ifa_name : "", address_text(p->ifa_addr));
  }
  return out;
}

}  // namespace tavrin
