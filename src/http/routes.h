// Route functions that other modules provide to the route table. The table
// (in http/) splits the target, runs the access check where its row asks for
// one, and then calls these; each writes its answer through the Handler.
#pragma once

#include <string>

#include "http/handler.h"

namespace tavrin {

// GET "/ws" with "Upgrade: websocket", access already checked. Takes the
// connection over (sets h.taken_over) once upgraded.
void route_ws(Handler& h, const Request& req);

// GET "/api/export/<format>" for "txt", "csv", "json", "xml"; access checked.
void route_export_download(Handler& h, const Request& req, const std::string& format);
// POST "/api/export/setdir", "/api/export/browse", "/api/export/open".
void route_export_setdir(Handler& h, const Request& req);
void route_export_browse(Handler& h, const Request& req);
void route_export_open(Handler& h, const Request& req);

// "/api/tunnel/..." routes.
void route_tunnel_status(Handler& h, const Request& req);  // GET, access checked
void route_tunnel_qr(Handler& h, const Request& req);      // GET, access checked: QR of the public link
void route_tunnel_log(Handler& h, const Request& req);     // GET, open
void route_tunnel_diag(Handler& h, const Request& req);    // GET, open
void route_tunnel_start(Handler& h, const Request& req);   // POST
void route_tunnel_stop(Handler& h, const Request& req);    // POST

}  // namespace tavrin
