// The route tables for GET, POST and OPTIONS.
#include "control/control_road.h"
#include "engine/card.h"
#include "http/access.h"
#include "http/core_routes.h"
#include "http/request_reader.h"
#include "http/routes.h"

namespace tavrin {

namespace {

// Runs a row under the access check: 403 with an empty body when it fails.
// Every row but the pages and their assets is under it: the answers name the
// relay room, folders on this machine and its load, which a device on the
// network learns only with the token.
template <class F>
void guarded(Handler& h, const Request& req, F&& route) {
  if (!token_ok(h.svc, req)) {
    h.empty(403);
    return;
  }
  route();
}

// The same for the rows a named device may reach with its own key (the
// WebSocket, the event stream, the cards, its device id, ping): 403 when
// neither the access check nor a device key lets the request through.
template <class F>
void guarded_sender(Handler& h, const Request& req, F&& route) {
  if (!request_sender(h.svc, req)) {
    h.empty(403);
    return;
  }
  route();
}

}  // namespace

size_t body_limit(const std::string& path, size_t fallback) { return path == kImportRoute ? kImportMax : fallback; }

void dispatch_get(Handler& h, const Request& req) {
  const std::string& p = req.path;
  if (p == "/ws") {
    // HEAD never upgrades: its answer is the head of a plain GET of "/ws".
    const std::string* up = req.header("Upgrade");
    if (up && iequals(*up, "websocket") && !h.head_request) {
      // A control surface's session (a key of role control): its own route,
      // which refuses other sites and stops acting once the key is revoked.
      if (auto key = query_value(req.query, "key"); key && control_surface_key(h.svc, *key))
        return route_ws_keyed(h, req);
      return guarded_sender(h, req, [&] { route_ws(h, req); });
    }
  } else if (p == "/api/export/txt") {
    return guarded(h, req, [&] { route_export_download(h, req, "txt"); });
  } else if (p == "/api/export/csv") {
    return guarded(h, req, [&] { route_export_download(h, req, "csv"); });
  } else if (p == "/api/export/json") {
    return guarded(h, req, [&] { route_export_download(h, req, "json"); });
  } else if (p == "/api/export/xml") {
    return guarded(h, req, [&] { route_export_download(h, req, "xml"); });
  } else if (p == "/api/vmix.json" || p == "/api/vmix.xml") {
    return guarded(h, req, [&] { route_vmix_data(h, req, p == "/api/vmix.xml"); });
  } else if (p == "/api/show") {
    return guarded(h, req, [&] { route_show_get(h, req); });
  } else if (p.rfind("/api/bout/", 0) == 0) {
    return guarded(h, req, [&] { route_bout_record(h, req, p.substr(10)); });
  } else if (p == "/api/card-results.csv" || p == "/api/card-results.json") {
    return guarded(h, req, [&] { route_card_results(h, req, p.back() == 'v'); });
  } else if (p == "/api/device") {
    return guarded_sender(h, req, [&] { route_device(h, req); });
  } else if (p.rfind("/api/v1/", 0) == 0) {
    // The control surfaces' API checks its own keys: loopback alone grants nothing there.
    return route_control_api(h, req, false);
  } else if (p == "/api/osc") {
    return guarded(h, req, [&] { route_osc_get(h, req); });
  } else if (p == "/api/state") {
    return guarded_sender(h, req, [&] { route_state(h, req); });
  } else if (p == "/api/judging") {
    return guarded_sender(h, req, [&] { route_judging(h, req); });
  } else if (p == "/api/devices") {
    return guarded(h, req, [&] { route_devices_list(h, req); });
  } else if (p == "/api/shortcuts") {
    return guarded(h, req, [&] { route_shortcuts_get(h, req); });
  } else if (p == "/api/perf") {
    return guarded(h, req, [&] { route_perf(h, req); });
  } else if (p == "/api/prefs") {
    return guarded(h, req, [&] { route_prefs_get(h, req); });
  } else if (p == "/api/ping") {
    return guarded_sender(h, req, [&] { route_ping(h, req); });
  } else if (p == "/api/network") {
    return guarded(h, req, [&] { route_network(h, req); });
  } else if (p == "/api/network/qr.svg") {
    return guarded(h, req, [&] { route_network_qr(h, req); });
  } else if (p == "/api/tunnel/status") {
    return guarded(h, req, [&] { route_tunnel_status(h, req); });
  } else if (p == "/api/tunnel/qr.svg") {
    return guarded(h, req, [&] { route_tunnel_qr(h, req); });
  } else if (p == "/api/tunnel/watch") {
    return guarded(h, req, [&] { route_tunnel_watch(h, req); });
  } else if (p == "/api/tunnel/log") {
    return guarded(h, req, [&] { route_tunnel_log(h, req); });
  } else if (p == "/api/tunnel/diag") {
    return guarded(h, req, [&] { route_tunnel_diag(h, req); });
  } else if (p == "/" || p == "/index.html") {
    return h.html(req, "minuteur_combat.html");
  } else if (p == "/graphiste" || p == "/graphiste.html") {
    return h.html(req, "graphiste.html");
  } else if (p == "/juge" || p == "/juge.html") {
    return h.html(req, "juge.html");
  } else if (p.rfind("/assets/", 0) == 0) {
    if (route_asset(h, req)) return;
  }
  h.empty(404);
}

void dispatch_post(Handler& h, const Request& req) {
  if (req.path.rfind("/api/v1/", 0) == 0) return route_control_api(h, req, true);
  // The control route takes a device key too; its role is checked there.
  if (req.path == "/api/control") return route_control(h, req);
  if (!token_ok(h.svc, req)) {
    Headers hs;
    h.cors(req, hs);
    h.send(403, hs, R"({"error":"invalid or missing token"})");
    return;
  }
  const std::string& p = req.path;
  if (p == kImportRoute) route_queue_import(h, req);
  else if (p == "/api/prefs") route_prefs_post(h, req);
  else if (p == "/api/access/renew") route_access_renew(h, req);
  else if (p == "/api/export/open") route_export_open(h, req);
  else if (p == "/api/export/browse") route_export_browse(h, req);
  else if (p == "/api/export/setdir") route_export_setdir(h, req);
  else if (p == "/api/tunnel/start") route_tunnel_start(h, req);
  else if (p == "/api/tunnel/stop") route_tunnel_stop(h, req);
  else if (p == "/api/osc") route_osc_post(h, req);
  else if (p.rfind("/api/show/", 0) == 0) route_show_post(h, req, p.substr(10));
  else if (p == "/api/devices") route_devices_create(h, req);
  else h.empty(404);
}

void dispatch_delete(Handler& h, const Request& req) {
  if (!token_ok(h.svc, req)) {
    Headers hs;
    h.cors(req, hs);
    h.send(403, hs, R"({"error":"invalid or missing token"})");
    return;
  }
  const std::string& p = req.path;
  if (p.rfind("/api/devices/", 0) == 0) return route_devices_revoke(h, req, p.substr(13));
  h.empty(404);
}

void dispatch_options(Handler& h, const Request& req) {
  Headers hs;
  h.cors(req, hs);
  h.send(204, hs, {}, false);
}

}  // namespace tavrin
