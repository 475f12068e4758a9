// The listing rules, the same on every system; the sources are per system
// (netif.cpp, netif_win.cpp).
#include <algorithm>

#include "platform/netif.h"

namespace tavrin {

namespace {

bool skipped(const std::string& ip) { return ip.rfind("127.", 0) == 0 || ip.find(':') != std::string::npos; }

NicEntry entry(std::string name, std::string ip) {
  NicEntry e;
  // 169.254.x.x is the link-local range; tested before `ip` is moved from below.
  e.apipa = ip.rfind("169.254.", 0) == 0;
  e.preferred = !e.apipa;
  e.name = std::move(name);
  e.ip = std::move(ip);
  return e;
}

}  // namespace

std::vector<NicEntry> build_nic_listing(const std::vector<std::pair<std::string, std::string>>& interfaces,
                                        const std::function<std::vector<std::string>()>& host_addresses,
                                        const std::function<std::string()>& lan_ip) {
  std::vector<NicEntry> out;
  for (const auto& [name, ip] : interfaces)
    if (!skipped(ip)) out.push_back(entry(name, ip));
  // Reached only when no interface gave a usable address; an empty function skips this source.
  if (out.empty() && host_addresses) {
    for (const std::string& ip : host_addresses()) {
      if (skipped(ip)) continue;
      bool seen = std::any_of(out.begin(), out.end(), [&](const NicEntry& e) { return e.ip == ip; });
      // No interface name is known here, so the address serves as its own name.
      if (!seen) out.push_back(entry(ip, ip));
    }
  }
  // Link-local entries go last; the stable sort keeps several addresses of one interface in source
  // order.
  std::stable_sort(out.begin(), out.end(), [](const NicEntry& a, const NicEntry& b) {
    if (a.preferred != b.preferred) return a.preferred;
    return a.name < b.name;  // byte order: upper case before lower case
  });
  // Callers get at least one entry, even when both sources came back empty.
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
  // A throwing source leaves `ifs` empty, which leads build_nic_listing to the host name's
  // addresses.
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
