#include "http/access.h"

#include <chrono>
#include <mutex>

#include "http/request_reader.h"
#include "platform/netif.h"
#include "util/encoding.h"
#include "util/mutex.h"
#include "platform/socket.h"

namespace tavrin {

bool is_local_addr(std::string_view peer) { return is_loopback_peer(peer); }

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) found = std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return found;
}

namespace {

// `host` is `name` followed by the service port (or, on port 80, `name` alone).
bool names_port(const Service& svc, std::string_view host, std::string_view name) {
  if (host.size() < name.size() || !iequals(host.substr(0, name.size()), name)) return false;
  std::string_view rest = host.substr(name.size());
  if (rest.empty()) return svc.PORT == 80;
  return rest == ":" + std::to_string(svc.PORT);
}

// The relay host as it appears in a Host or an Origin: without ":443".
std::string relay_authority(const Service& svc) {
  std::string host = svc.VPS_HOST;
  if (host.size() > 4 && host.compare(host.size() - 4, 4, ":443") == 0) host.resize(host.size() - 4);
  return host;
}

}  // namespace

bool is_loopback_host(const Service& svc, const std::string* host) {
  if (!host) return true;
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    if (names_port(svc, *host, name)) return true;
  return false;
}

bool host_ok(const Service& svc, const std::string* host) {
  if (is_loopback_host(svc, host)) return true;
  if (!svc.VPS_HOST.empty() && (iequals(*host, svc.VPS_HOST) || iequals(*host, relay_authority(svc)))) return true;
  for (const std::string& ip : machine_ipv4_addresses())
    if (names_port(svc, *host, ip)) return true;
  return false;
}

std::vector<std::string> machine_ipv4_addresses() {
  // getifaddrs costs a netlink round trip; origins are checked on many
  // requests, and addresses change rarely.
  static Mutex mu;
  static std::vector<std::string> cached GUARDED_BY(mu);
  static std::chrono::steady_clock::time_point taken GUARDED_BY(mu){};
  static bool valid GUARDED_BY(mu) = false;
  constexpr auto kRefresh = std::chrono::seconds(5);
  MutexLock g(mu);
  auto now = std::chrono::steady_clock::now();
  if (!valid || now - taken >= kRefresh) {
    std::vector<std::string> ips;
    for (const NicEntry& e : get_all_nics()) ips.push_back(e.ip);
    cached = std::move(ips);
    taken = now;
    valid = true;
  }
  return cached;
}

bool is_own_origin(const Service& svc, std::string_view origin) {
  if (origin.empty()) return false;
  const std::string port = ":" + std::to_string(svc.PORT);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    if (iequals(origin, "http://" + std::string(name) + port)) return true;
  // A relay on the default HTTPS port appears in origins without its port.
  if (!svc.VPS_HOST.empty() && iequals(origin, "https://" + relay_authority(svc))) return true;
  constexpr std::string_view http = "http://";
  if (origin.size() <= http.size() + port.size() || !iequals(origin.substr(0, http.size()), http) ||
      origin.substr(origin.size() - port.size()) != port)
    return false;
  std::string_view host = origin.substr(http.size(), origin.size() - http.size() - port.size());
  for (const std::string& ip : machine_ipv4_addresses())
    if (host == ip) return true;
  return false;
}

bool token_matches(std::string_view given, std::string_view token) {
  if (token.empty() || given.size() != token.size()) return false;
  return constant_time_equal(given, token);
}

bool from_operator_machine(const Service& svc, const Request& req) {
  if (!is_local_addr(req.peer) || !is_loopback_host(svc, req.header("Host"))) return false;
  const std::string* origin = req.header("Origin");
  return !origin || origin->empty() || is_own_origin(svc, *origin);
}

ActionOrigin action_origin(const Service& svc, const Request& req) {
  return ActionOrigin{from_operator_machine(svc, req) ? ActionOrigin::Road::Local : ActionOrigin::Road::Lan, {}};
}

bool token_ok(const Service& svc, const Request& req) {
  if (from_operator_machine(svc, req)) return true;
  std::optional<std::string> tok = query_value(req.query, "tok");
  return tok && token_matches(*tok, svc.CONTROL_TOKEN);
}

}  // namespace tavrin
