// The routes of the export folder and files (routes_export.cpp), of the show
// integrations (routes_show.cpp) and of the relay link (routes_relay.cpp). The
// table splits the target, runs the access check where its row asks for one,
// and then calls these; each writes its answer through the Handler. The
// WebSocket upgrade is the page sessions' own (live/ws_session.h).
#pragma once

#include <string>

#include "http/handler.h"

namespace tavrin {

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
