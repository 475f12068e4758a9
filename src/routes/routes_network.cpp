// The network report of "/api/network" (this machine's IPv4 addresses and
// the pages' links on each, with the access key) and the QR code of one of
// those links ("/api/network/qr.svg").
#include <optional>

#include "http/access.h"
#include "platform/netif.h"
#include "routes/core_routes.h"

namespace tavrin {

namespace {

// One element of the report's "nics" array, with NicEntry's field names as its keys.
json nic_json(const NicEntry& e) {
  json o = json::object();
  o["name"] = e.name;
  o["ip"] = e.ip;
  o["apipa"] = e.apipa;
  o["preferred"] = e.preferred;
  return o;
}

// Joined without escaping, so the token must already be fit for a query string.
std::string ipv4_link(const std::string& ip, int port, const char* page, const std::string& token) {
  return "http://" + ip + ":" + std::to_string(port) + page + "?tok=" + token;
}

}  // namespace

// One pass fills all four arrays, so position i is the same interface in each; that position is
// the "i" the QR route expects.
json network_report(const Service& svc) {
  std::vector<NicEntry> nics = get_all_nics();
  json ips = json::array(), list = json::array(), arb = json::array(), gra = json::array();
  for (const NicEntry& e : nics) {
    ips.push_back(e.ip);
    list.push_back(nic_json(e));
    arb.push_back(ipv4_link(e.ip, svc.PORT, "/", svc.control_token()));
    gra.push_back(ipv4_link(e.ip, svc.PORT, "/graphiste", svc.control_token()));
  }
  json o = json::object();
  o["ips"] = std::move(ips);
  o["nics"] = std::move(list);
  o["port"] = svc.PORT;
  o["urls_arbitre"] = std::move(arb);
  o["urls_graphiste"] = std::move(gra);
  o["controlToken"] = svc.control_token();
  return o;
}

void route_network(Handler& h, const Request& req) { h.json_response(req, spaced(network_report(h.svc))); }

void route_network_qr(Handler& h, const Request& req) {
  std::optional<std::string> page = query_value(req.query, "page");
  std::optional<std::string> index = query_value(req.query, "i");
  const char* suffix = nullptr;
  if (page && *page == "arbitre") suffix = "/";
  else if (page && *page == "graphiste") suffix = "/graphiste";
  // An unknown page or a missing index is a 404. Limiting the index to six digits keeps std::stoul
  // from throwing: "12" passes, "-1" and "1234567" do not.
  if (!suffix || !index || index->empty() || index->size() > 6 ||
      index->find_first_not_of("0123456789") != std::string::npos) {
    h.empty(404);
    return;
  }
  const size_t i = std::stoul(*index);
  // Read anew for each request: if the interfaces changed since the report, the index may select
  // another one or fall past the end.
  std::vector<NicEntry> nics = get_all_nics();
  if (i >= nics.size()) {
    h.empty(404);
    return;
  }
  // Builds the same link the report lists at this position, so the scanned code and the shown link
  // agree while the interfaces stay unchanged.
  send_qr_svg(h, req, ipv4_link(nics[i].ip, h.svc.PORT, suffix, h.svc.control_token()));
}

}  // namespace tavrin
