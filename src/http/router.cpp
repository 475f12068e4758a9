// The route tables for GET, POST and OPTIONS.
#include "http/access.h"
#include "http/core_routes.h"
#include "http/request_reader.h"
#include "http/routes.h"

namespace tavrin {

namespace {

// Runs a row under the access check: 403 with an empty body when it fails.
template <class F>
void guarded(Handler& h, const Request& req, F&& route) {
  if (!token_ok(h.svc, req)) {
    h.empty(403);
    return;
  }
  route();
}

}  // namespace

void dispatch_get(Handler& h, const Request& req) {
  const std::string& p = req.path;
  if (p == "/ws") {
    const std::string* up = req.header("Upgrade");
    if (up && iequals(*up, "websocket")) return guarded(h, req, [&] { route_ws(h, req); });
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
  } else if (p == "/api/state") {
    return guarded(h, req, [&] { route_state(h, req); });
  } else if (p == "/api/shortcuts") {
    return route_shortcuts_get(h, req);
  } else if (p == "/api/perf") {
    return route_perf(h, req);
  } else if (p == "/api/prefs") {
    return route_prefs_get(h, req);
  } else if (p == "/api/ping") {
    return route_ping(h, req);
  } else if (p == "/api/network") {
    return guarded(h, req, [&] { route_network(h, req); });
  } else if (p == "/api/network/qr.svg") {
    return guarded(h, req, [&] { route_network_qr(h, req); });
  } else if (p == "/api/tunnel/status") {
    return guarded(h, req, [&] { route_tunnel_status(h, req); });
  } else if (p == "/api/tunnel/qr.svg") {
    return guarded(h, req, [&] { route_tunnel_qr(h, req); });
  } else if (p == "/api/tunnel/log") {
    return route_tunnel_log(h, req);
  } else if (p == "/api/tunnel/diag") {
    return route_tunnel_diag(h, req);
  } else if (p == "/" || p == "/index.html") {
    return h.html(req, "minuteur_combat.html");
  } else if (p == "/graphiste" || p == "/graphiste.html") {
    return h.html(req, "graphiste.html");
  } else if (p.rfind("/assets/", 0) == 0) {
    if (route_asset(h, req)) return;
  }
  h.empty(404);
}

void dispatch_post(Handler& h, const Request& req) {
  if (!token_ok(h.svc, req)) {
    Headers hs;
    h.cors(req, hs);
    h.send(403, hs, R"({"error":"invalid or missing token"})");
    return;
  }
  const std::string& p = req.path;
  if (p == "/api/control") route_control(h, req);
  else if (p == "/api/prefs") route_prefs_post(h, req);
  else if (p == "/api/export/open") route_export_open(h, req);
  else if (p == "/api/export/browse") route_export_browse(h, req);
  else if (p == "/api/export/setdir") route_export_setdir(h, req);
  else if (p == "/api/tunnel/start") route_tunnel_start(h, req);
  else if (p == "/api/tunnel/stop") route_tunnel_stop(h, req);
  else if (p.rfind("/api/show/", 0) == 0) route_show_post(h, req, p.substr(10));
  else h.empty(404);
}

void dispatch_options(Handler& h, const Request& req) {
  Headers hs;
  h.cors(req, hs);
  h.send(204, hs, {}, false);
}

}  // namespace tavrin
