#include "http/access.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "http/request_reader.h"
#include "platform/netif.h"
#include "util/encoding.h"
#include "util/mutex.h"
#include "util/text.h"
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

namespace {

// The public host without its port ("tavrin.example.org" of
// "tavrin.example.org:8443"), as a proxy's "Host $host" passes it on.
std::string_view public_name(const Service& svc) {
  std::string_view h = svc.PUBLIC_HOST;
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && h.find(']', colon) == std::string_view::npos) h = h.substr(0, colon);
  return h;
}

bool names_public_host(const Service& svc, const std::string* host) {
  if (!host || svc.PUBLIC_HOST.empty()) return false;
  return iequals(*host, svc.PUBLIC_HOST) || iequals(*host, public_name(svc));
}

bool is_public_origin(const Service& svc, std::string_view origin) {
  if (svc.PUBLIC_HOST.empty()) return false;
  return iequals(origin, "http://" + svc.PUBLIC_HOST) || iequals(origin, "https://" + svc.PUBLIC_HOST);
}

// An address as a forwarding header writes it: quotes, brackets and a port
// taken off ("[::1]:4711" -> "::1", "127.0.0.1:80" -> "127.0.0.1").
std::string bare_address(std::string_view a) {
  a = trim_blanks(a);
  if (a.size() >= 2 && a.front() == '"' && a.back() == '"') a = a.substr(1, a.size() - 2);
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    return std::string(close == std::string_view::npos ? a.substr(1) : a.substr(1, close - 1));
  }
  if (std::count(a.begin(), a.end(), ':') == 1) a = a.substr(0, a.find(':'));
  return std::string(a);
}

// Every client address the request's forwarding headers name (every field
// line, every list member): X-Forwarded-For, X-Real-IP and the for= of
// Forwarded.
std::vector<std::string> forwarded_addresses(const Request& req) {
  std::vector<std::string> out;
  for (const auto& [name, value] : req.headers) {
    const bool xff = iequals(name, "X-Forwarded-For"), real = iequals(name, "X-Real-IP"),
               fwd = iequals(name, "Forwarded");
    if (!xff && !real && !fwd) continue;
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (fwd) {
        // for=...;proto=...;by=...: the for= pair only.
        std::string_view found;
        std::string_view pairs = item;
        for (;;) {
          const size_t semi = pairs.find(';');
          std::string_view pair = trim_blanks(pairs.substr(0, semi));
          if (pair.size() > 4 && iequals(pair.substr(0, 4), "for=")) found = pair.substr(4);
          if (semi == std::string_view::npos) break;
          pairs.remove_prefix(semi + 1);
        }
        out.push_back(bare_address(found));
      } else {
        out.push_back(bare_address(item));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

bool through_proxy(const Service& svc, const Request& req) {
  if (req.header("Forwarded") || req.header("X-Forwarded-For") || req.header("X-Real-IP")) return true;
  if (names_public_host(svc, req.header("Host"))) return true;
  const std::string* origin = req.header("Origin");
  return origin && is_public_origin(svc, *origin);
}

bool host_ok(const Service& svc, const std::string* host) {
  if (is_loopback_host(svc, host)) return true;
  if (names_public_host(svc, host)) return true;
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
  if (is_public_origin(svc, origin)) return true;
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
  if (!is_local_addr(req.peer)) return false;
  const std::string* origin = req.header("Origin");
  const bool origin_ok = !origin || origin->empty() || is_own_origin(svc, *origin);
  if (through_proxy(svc, req)) {
    // A proxy on this machine passes on whoever reached it. Only a proxy the
    // operator trusts is believed, and only when every client address it
    // names is this machine's own.
    if (!svc.TRUST_PROXY) return false;
    const std::vector<std::string> clients = forwarded_addresses(req);
    if (clients.empty()) return false;
    for (const std::string& c : clients)
      if (!is_local_addr(c)) return false;
    return origin_ok;
  }
  return is_loopback_host(svc, req.header("Host")) && origin_ok;
}

ActionOrigin action_origin(const Service& svc, const Request& req) {
  return ActionOrigin{from_operator_machine(svc, req) ? ActionOrigin::Road::Local : ActionOrigin::Road::Lan, {}};
}

std::optional<ActionOrigin> request_sender(const Service& svc, const Request& req) {
  // A device key decides whoever presents it, on the operator's machine as
  // anywhere: a judge's page opened there is a judge's.
  std::optional<std::string> key = query_value(req.query, "key");
  if (!key) {
    if (token_ok(svc, req)) return action_origin(svc, req);
    return std::nullopt;
  }
  if (!svc.devices) return std::nullopt;
  std::optional<Device> d = svc.devices->authenticate(*key);
  if (!d) return std::nullopt;
  ActionOrigin from{from_operator_machine(svc, req) ? ActionOrigin::Road::Local : ActionOrigin::Road::Lan, {}};
  from.role = d->role;
  from.named = d->id;
  return from;
}

bool token_ok(const Service& svc, const Request& req) {
  if (from_operator_machine(svc, req)) return true;
  std::optional<std::string> tok = query_value(req.query, "tok");
  return tok && token_matches(*tok, svc.control_token());
}

}  // namespace tavrin
