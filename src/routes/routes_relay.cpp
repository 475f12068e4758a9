// The "/api/tunnel/..." routes: status, log, diagnostics, start and stop of the
// relay link. The route table has already run the access check where needed.
#include "relay/relay_client.h"
#include "routes/core_routes.h"
#include "routes/routes.h"

namespace tavrin {

void route_tunnel_status(Handler& h, const Request& req) {
  json r = h.svc.tunnel_mgr->get_status();
  r["url"] = link_with_token(r["url"].get<std::string>(), h.svc.control_token());
  h.json_response(req, spaced(r));
}

// The public link of an active relay, with its token, as a QR code for phones.
void route_tunnel_qr(Handler& h, const Request& req) {
  const std::string link = h.svc.tunnel_mgr->public_link();
  if (link.empty()) {
    h.empty(404);
    return;
  }
  send_qr_svg(h, req, link);
}

// The display page's public link with the room's watching key: it follows the
// match through the relay and controls nothing. {"url": ""} while the link is not active.
void route_tunnel_watch(Handler& h, const Request& req) {
  const std::string url = h.svc.tunnel_mgr->public_url();
  json r = json::object();
  r["url"] = url.empty() ? std::string() : link_with_token(url + "/graphiste", relay_watch_key(h.svc.control_token()));
  h.json_response(req, spaced(r));
}

void route_tunnel_log(Handler& h, const Request& req) {
  json r = json::object();
  json lines = json::array();
  for (auto& l : h.svc.tunnel_mgr->log_lines()) lines.push_back(std::move(l));
  r["lines"] = std::move(lines);
  if (auto p = h.svc.tunnel_mgr->log_path()) r["logFile"] = *p;
  else r["logFile"] = nullptr;
  h.json_response(req, spaced(r));
}

void route_tunnel_diag(Handler& h, const Request& req) {
  json r = json::object();
  r["vps_host"] = h.svc.VPS_HOST;
  r["relay_status"] = relay_status_name(h.svc.tunnel_mgr->status());
  r["relay_url"] = h.svc.tunnel_mgr->public_url();
  r["config_path"] = h.svc.CONFIG_PATH;
  h.json_response(req, spaced(r));
}

void route_tunnel_start(Handler& h, const Request& req) {
  RelayClient& link = *h.svc.tunnel_mgr;
  const RelayStatus st = link.status();
  if (st != RelayStatus::Active && st != RelayStatus::Connecting) link.start_in_thread();
  h.json_response(req, "{\"ok\":true}");
}

void route_tunnel_stop(Handler& h, const Request& req) {
  h.svc.tunnel_mgr->stop_and_join();
  h.json_response(req, "{\"ok\":true}");
}

}  // namespace tavrin
