// The routes of the export folder and files (routes_export.cpp), of the show
// integrations (routes_show.cpp) and of the relay link (routes_relay.cpp). The
// table splits the target, runs the access check where its row asks for one,
// and then calls these; each writes its answer through the Handler. The
// WebSocket upgrade is the page sessions' own (live/ws_session.h).
#pragma once

#include <string>

#include "engine/origin.h"
#include "http/handler.h"

namespace tavrin {

// GET and POST "/api/v1/..." (control/control_road.h): the control
// surfaces' keyed API, with its own key check instead of the access check;
// answers {"ok":true,"snapshot":{...}} or {"ok":false,"error":"..."} with
// 400 (bad query or body), 401 (no key), 403 (a wrong or revoked key, a
// cross-site request), 404 (no such action) or 405.
void route_control_api(Handler& h, const Request& req, bool post);

// GET "/ws?key=..." with "Upgrade: websocket": a control surface's session
// (the changes feed with "feed=changes"), its actions sent as the key's device.
// 401, 403 like the keyed API when the key or the request's site does not do.
void route_ws_keyed(Handler& h, const Request& req);
// Closes the open control-surface sessions of a device (its key was revoked).
void close_control_sessions(Service& svc, const std::string& device_id);

// GET "/api/osc" (access checked): the OSC settings, state and counters.
// POST "/api/osc": new settings, from the operator's machine only (403
// otherwise); answers the state with ok and error.
void route_osc_get(Handler& h, const Request& req);
void route_osc_post(Handler& h, const Request& req);

// GET "/api/export/<format>" for "txt", "csv", "json", "xml"; access checked.
void route_export_download(Handler& h, const Request& req, const std::string& format);
// GET "/api/bout/<name>" for a bout record "bout-<n>.csv" or "bout-<n>.json"
// in the export folder; access checked. Any other name: 404.
void route_bout_record(Handler& h, const Request& req, const std::string& name);
// POST "/api/export/setdir", "/api/export/browse", "/api/export/open".
void route_export_setdir(Handler& h, const Request& req);
void route_export_browse(Handler& h, const Request& req);
void route_export_open(Handler& h, const Request& req);

// GET "/api/vmix.json" and "/api/vmix.xml" (access checked): the show values
// as vMix's data sources read them (show/vmix.h).
void route_vmix_data(Handler& h, const Request& req, bool xml);
// GET "/api/show" (access checked): the show integrations' settings and states.
void route_show_get(Handler& h, const Request& req);
// POST "/api/show/obs", "/api/show/vmix", "/api/show/automations": from the
// operator's machine only (403 otherwise); answers the states with ok, error.
void route_show_post(Handler& h, const Request& req, const std::string& what);

// "/api/tunnel/..." routes.
void route_tunnel_status(Handler& h, const Request& req);  // GET, access checked
void route_tunnel_qr(Handler& h, const Request& req);      // GET, access checked: QR of the public link
void route_tunnel_watch(Handler& h, const Request& req);   // GET, access checked: the watch-only display link
void route_tunnel_log(Handler& h, const Request& req);     // GET, access checked
void route_tunnel_diag(Handler& h, const Request& req);    // GET, access checked
void route_tunnel_start(Handler& h, const Request& req);   // POST
void route_tunnel_stop(Handler& h, const Request& req);    // POST

}  // namespace tavrin
