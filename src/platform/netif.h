// This machine's network interfaces, as the host-information routes and the
// own-origin rule need them: the IPv4 addresses that other devices of the
// local network can reach, and the address of the interface that carries
// outgoing traffic. The interface source is per system: getifaddrs on POSIX
// (netif.cpp), GetAdaptersAddresses on Windows (netif_win.cpp); the host-name
// addresses, the probe (netif_host.cpp) and the listing rules
// (netif_listing.cpp) are shared. Listings are made afresh on every
// call; any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

struct NicEntry {
  std::string name;  // interface name, the address itself (host-name fallback) or "Local"
  std::string ip;    // dotted IPv4
  bool apipa = false;     // a self-assigned 169.254.x.x address
  bool preferred = true;  // !apipa
};

// IPv4 address of the interface that routes to the internet, found by
// connecting a UDP socket (nothing is sent); "127.0.0.1" on any failure.
std::string get_lan_ip();

// The interface listing: never empty, preferred entries first, then by name in
// byte order, stable for equal names. Loopback ("127.") and IPv6 addresses never
// appear. Falls back to the host name's addresses, then to one "Local" entry.
std::vector<NicEntry> get_all_nics();

// The system's sources: (interface name, dotted IPv4) for every IPv4 address
// of every interface, in the system's order; and the addresses of this
// machine's host name, IPv6 ones included. Empty on failure.
std::vector<std::pair<std::string, std::string>> interface_addresses();
std::vector<std::string> host_name_addresses();

// The listing rules over given sources, for get_all_nics and for tests:
// `interfaces` are (name, address) pairs in the system's order; `host_addresses`
// is asked only when no interface address was kept; `lan_ip` only when both
// gave nothing.
std::vector<NicEntry> build_nic_listing(const std::vector<std::pair<std::string, std::string>>& interfaces,
                                        const std::function<std::vector<std::string>()>& host_addresses,
                                        const std::function<std::string()>& lan_ip);

}  // namespace tavrin
