// The route table: every route of the service, one row each, with its
// method, its path (exact or a prefix), its access rule and its handler, and
// the dispatch that walks it for GET (and HEAD), POST, DELETE and OPTIONS.
#include "routes/router.h"

#include "control/control_road.h"
#include "engine/card.h"
#include "http/access.h"
#include "live/ws_session.h"
#include "routes/core_routes.h"
#include "routes/routes.h"
#include "wire/request_reader.h"

namespace tavrin {

namespace {

// A row's handler: `rest` is what follows a prefix (empty for an exact
// path). False when the row does not answer after all, which the table
// answers 404.
using RouteFn = bool (*)(Handler& h, const Request& req, const std::string& rest);

// Rows that always answer.
template <void (*F)(Handler&, const Request&)>
bool answers(Handler& h, const Request& req, const std::string&) {
  F(h, req);
  return true;
}

bool export_txt(Handler& h, const Request& req, const std::string&) { return route_export_download(h, req, "txt"), true; }
bool export_csv(Handler& h, const Request& req, const std::string&) { return route_export_download(h, req, "csv"), true; }
bool export_json(Handler& h, const Request& req, const std::string&) { return route_export_download(h, req, "json"), true; }
bool export_xml(Handler& h, const Request& req, const std::string&) { return route_export_download(h, req, "xml"), true; }
bool vmix_json(Handler& h, const Request& req, const std::string&) { return route_vmix_data(h, req, false), true; }
bool vmix_xml(Handler& h, const Request& req, const std::string&) { return route_vmix_data(h, req, true), true; }
bool bout_record(Handler& h, const Request& req, const std::string& name) { return route_bout_record(h, req, name), true; }
bool results_csv(Handler& h, const Request& req, const std::string&) { return route_card_results(h, req, true), true; }
bool results_json(Handler& h, const Request& req, const std::string&) { return route_card_results(h, req, false), true; }
bool show_post(Handler& h, const Request& req, const std::string& what) { return route_show_post(h, req, what), true; }
bool operator_page(Handler& h, const Request& req, const std::string&) { return h.html(req, "minuteur_combat.html"), true; }
bool display_page(Handler& h, const Request& req, const std::string&) { return h.html(req, "graphiste.html"), true; }
bool judge_page(Handler& h, const Request& req, const std::string&) { return h.html(req, "juge.html"), true; }
bool scorer_page(Handler& h, const Request& req, const std::string&) { return h.html(req, "table.html"), true; }
bool control_api_get(Handler& h, const Request& req, const std::string&) { return route_control_api(h, req, false), true; }
bool control_api_post(Handler& h, const Request& req, const std::string&) { return route_control_api(h, req, true), true; }
// A control surface's session (a key of role control) takes its own route,
// which refuses other sites and stops acting once the key is revoked.
bool ws_session(Handler& h, const Request& req, const std::string&) {
  if (auto key = query_value(req.query, "key"); key && control_surface_key(h.svc, *key)) return route_ws_keyed(h, req), true;
  return route_ws(h, req), true;
}
bool device_revoke(Handler& h, const Request& req, const std::string& id) { return route_devices_revoke(h, req, id), true; }
bool asset(Handler& h, const Request& req, const std::string&) { return route_asset(h, req); }
bool sponsor_image(Handler& h, const Request& req, const std::string& name) { return route_sponsor_image(h, req, name), true; }

// "/ws" is a route only for an upgrade; HEAD never upgrades (its answer is
// the head of a plain GET of "/ws", a 404).
bool asks_upgrade(const Handler& h, const Request& req) {
  const std::string* up = req.header("Upgrade");
  return up && iequals(*up, "websocket") && !h.head_request;
}

struct Route {
  RouteMethod method;
  RouteMatch match;
  const char* path;
  RouteAccess access;
  RouteFn handle;
  // When set, the row applies only to the requests it accepts.
  bool (*when)(const Handler& h, const Request& req) = nullptr;
};

using M = RouteMethod;
using P = RouteMatch;
using A = RouteAccess;

// In the order they are tried: the first row whose method and path match
// answers. Every row but the pages and their assets is under the access
// check: the answers name the relay room, folders on this machine and its
// load, which a device on the network learns only with the token.
const Route kRoutes[] = {
    {M::Get, P::Exact, "/ws", A::Sender, ws_session, asks_upgrade},
    {M::Get, P::Exact, "/api/export/txt", A::Token, export_txt},
    {M::Get, P::Exact, "/api/export/csv", A::Token, export_csv},
    {M::Get, P::Exact, "/api/export/json", A::Token, export_json},
    {M::Get, P::Exact, "/api/export/xml", A::Token, export_xml},
    {M::Get, P::Exact, "/api/vmix.json", A::Token, vmix_json},
    {M::Get, P::Exact, "/api/vmix.xml", A::Token, vmix_xml},
    {M::Get, P::Exact, "/api/show", A::Token, answers<route_show_get>},
    {M::Get, P::Prefix, "/api/bout/", A::Token, bout_record},
    {M::Get, P::Exact, "/api/card-results.csv", A::Token, results_csv},
    {M::Get, P::Exact, "/api/card-results.json", A::Token, results_json},
    {M::Get, P::Exact, "/api/device", A::Sender, answers<route_device>},
    {M::Get, P::Exact, kSponsorRoute, A::Token, answers<route_sponsors_list>},
    {M::Get, P::Prefix, "/api/sponsors/", A::Token, sponsor_image},
    {M::Get, P::Prefix, "/api/v1/", A::Own, control_api_get},
    {M::Get, P::Exact, "/api/osc", A::Token, answers<route_osc_get>},
    {M::Get, P::Exact, "/api/state", A::Sender, answers<route_state>},
    {M::Get, P::Exact, "/api/judging", A::Sender, answers<route_judging>},
    {M::Get, P::Exact, "/api/devices", A::Token, answers<route_devices_list>},
    {M::Get, P::Exact, "/api/shortcuts", A::Token, answers<route_shortcuts_get>},
    {M::Get, P::Exact, "/api/perf", A::Token, answers<route_perf>},
    {M::Get, P::Exact, "/api/prefs", A::Token, answers<route_prefs_get>},
    {M::Get, P::Exact, "/api/ping", A::Sender, answers<route_ping>},
    {M::Get, P::Exact, "/api/network", A::Token, answers<route_network>},
    {M::Get, P::Exact, "/api/network/qr.svg", A::Token, answers<route_network_qr>},
    {M::Get, P::Exact, "/api/tunnel/status", A::Token, answers<route_tunnel_status>},
    {M::Get, P::Exact, "/api/tunnel/qr.svg", A::Token, answers<route_tunnel_qr>},
    {M::Get, P::Exact, "/api/tunnel/watch", A::Token, answers<route_tunnel_watch>},
    {M::Get, P::Exact, "/api/tunnel/log", A::Token, answers<route_tunnel_log>},
    {M::Get, P::Exact, "/api/tunnel/diag", A::Token, answers<route_tunnel_diag>},
    {M::Get, P::Exact, "/", A::Open, operator_page},
    {M::Get, P::Exact, "/index.html", A::Open, operator_page},
    {M::Get, P::Exact, "/graphiste", A::Open, display_page},
    {M::Get, P::Exact, "/graphiste.html", A::Open, display_page},
    {M::Get, P::Exact, "/juge", A::Open, judge_page},
    {M::Get, P::Exact, "/juge.html", A::Open, judge_page},
    {M::Get, P::Exact, "/table", A::Open, scorer_page},
    {M::Get, P::Exact, "/table.html", A::Open, scorer_page},
    {M::Get, P::Prefix, "/assets/", A::Open, asset},

    // The control route takes a device key too; its role is checked there.
    {M::Post, P::Exact, "/api/control", A::Sender, answers<route_control>},
    {M::Post, P::Exact, kImportRoute, A::Token, answers<route_queue_import>},
    {M::Post, P::Exact, "/api/prefs", A::Token, answers<route_prefs_post>},
    {M::Post, P::Exact, kSponsorRoute, A::Token, answers<route_sponsor_upload>},
    {M::Post, P::Exact, "/api/sponsors/delete", A::Token, answers<route_sponsor_delete>},
    {M::Post, P::Exact, "/api/access/renew", A::Token, answers<route_access_renew>},
    {M::Post, P::Exact, "/api/export/open", A::Token, answers<route_export_open>},
    {M::Post, P::Exact, "/api/export/browse", A::Token, answers<route_export_browse>},
    {M::Post, P::Exact, "/api/export/setdir", A::Token, answers<route_export_setdir>},
    {M::Post, P::Exact, "/api/tunnel/start", A::Token, answers<route_tunnel_start>},
    {M::Post, P::Exact, "/api/tunnel/stop", A::Token, answers<route_tunnel_stop>},
    {M::Post, P::Prefix, "/api/show/", A::Token, show_post},
    {M::Post, P::Exact, "/api/devices", A::Token, answers<route_devices_create>},
    {M::Post, P::Exact, "/api/osc", A::Token, answers<route_osc_post>},
    {M::Post, P::Prefix, "/api/v1/", A::Own, control_api_post},

    {M::Delete, P::Prefix, "/api/devices/", A::Token, device_revoke},
};

const Route* find_route(RouteMethod method, const Handler& h, const Request& req, std::string& rest) {
  const std::string& p = req.path;
  for (const Route& r : kRoutes) {
    if (r.method != method) continue;
    if (r.match == P::Exact ? p != r.path : p.rfind(r.path, 0) != 0) continue;
    if (r.when && !r.when(h, req)) continue;
    rest = r.match == P::Prefix ? p.substr(std::char_traits<char>::length(r.path)) : std::string();
    return &r;
  }
  return nullptr;
}

void dispatch(RouteMethod method, Handler& h, const Request& req) {
  std::string rest;
  const Route* r = find_route(method, h, req, rest);
  // A POST or DELETE without access is refused whatever its path, listed or
  // not; a row open to a device key checks the key itself.
  if (method != M::Get && !(r && (r->access == A::Sender || r->access == A::Own)) && !token_ok(h.svc, req)) {
    Headers hs;
    h.cors(req, hs);
    h.send(403, hs, R"({"error":"invalid or missing token"})");
    return;
  }
  if (r && method == M::Get &&
      ((r->access == A::Token && !token_ok(h.svc, req)) || (r->access == A::Sender && !request_sender(h.svc, req)))) {
    h.empty(403);
    return;
  }
  if (r && r->handle(h, req, rest)) return;
  h.empty(404);
}

}  // namespace

std::vector<RouteRow> route_rows() {
  std::vector<RouteRow> rows;
  for (const Route& r : kRoutes) rows.push_back({r.method, r.match, r.path, r.access});
  return rows;
}

size_t body_limit(const std::string& path, size_t fallback) {
  if (path == kImportRoute) return kImportMax;
  if (path == kSponsorRoute) return kSponsorMaxBytes;
  return fallback;
}

void dispatch_get(Handler& h, const Request& req) { dispatch(M::Get, h, req); }
void dispatch_post(Handler& h, const Request& req) { dispatch(M::Post, h, req); }
void dispatch_delete(Handler& h, const Request& req) { dispatch(M::Delete, h, req); }

void dispatch_options(Handler& h, const Request& req) {
  Headers hs;
  h.cors(req, hs);
  h.send(204, hs, {}, false);
}

const RouteSet& http_routes() {
  static const RouteSet routes{dispatch_get, dispatch_post, dispatch_delete, dispatch_options, body_limit};
  return routes;
}

}  // namespace tavrin
