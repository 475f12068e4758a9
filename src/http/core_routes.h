// The routes the HTTP module answers itself, and the route table that
// dispatches every request. Each writes its answer through the Handler.
// Used by the connection thread that owns the Handler.
#pragma once

#include <string>

#include "http/handler.h"

namespace tavrin {

// The route tables; the access check runs where a row asks for it.
void dispatch_get(Handler& h, const Request& req);
void dispatch_post(Handler& h, const Request& req);
void dispatch_options(Handler& h, const Request& req);
void dispatch_delete(Handler& h, const Request& req);

// The named devices (routes_devices.cpp), for the operator alone (the
// operator's machine or the access key; a device key opens none of them):
// POST "/api/devices" {"name","role"} -> {"id","name","role","key","url",
// "urls","qrSvg"} (the key shown this once; 400 {"error"} for a bad name or
// role, 507 when the store is full or its file cannot be written); GET
// "/api/devices" -> {"devices":[{"id","name","role","created"}]} (no keys);
// DELETE "/api/devices/<id>" -> {"ok":true} or 404. A change of the devices
// renews the bout's judges and closes every connection from other machines,
// so a revoked key's pages end at once (the others come back by themselves).
void route_devices_create(Handler& h, const Request& req);
void route_devices_list(Handler& h, const Request& req);
void route_devices_revoke(Handler& h, const Request& req, const std::string& id);
// GET "/api/judging": the cards with their points, for the operator (every
// judge's) and a judge's own device (its own); 403 for any other role.
void route_judging(Handler& h, const Request& req);

// Control, state stream, ping, pages and assets.
void route_control(Handler& h, const Request& req);
// GET "/api/device": a device id for a page on the event stream, which names
// it as "device" in the bodies of its POST "/api/control" ({"device":"<id>"}).
void route_device(Handler& h, const Request& req);
// POST "/api/access/renew" ("Nouveaux liens"), from the operator's machine
// only (403 otherwise): a new access key, kept in the data folder; every
// other device is logged out and the relay link, when it runs, comes back
// with the new key. {"ok":true} or {"ok":false,"error":"<system text>"}.
void route_access_renew(Handler& h, const Request& req);
// GET "/api/card-results.csv" and ".json": the card results of this run.
void route_card_results(Handler& h, const Request& req, bool csv);
// POST of a CSV file itself (any content type, at most kImportMax bytes):
// the action importQueue with the body as its csv; answers like control.
inline constexpr const char* kImportRoute = "/api/queue/import";
void route_queue_import(Handler& h, const Request& req);
void route_state(Handler& h, const Request& req);  // takes the connection over
void route_ping(Handler& h, const Request& req);
// Serves "/assets/<name>" when the name is valid and the file readable; false
// (nothing written) otherwise, so the table answers 404.
bool route_asset(Handler& h, const Request& req);

// Asset name rules and content types.
bool valid_asset_name(const std::string& name);
std::string asset_content_type(const std::string& name);

// Preferences.
void route_prefs_get(Handler& h, const Request& req);
void route_shortcuts_get(Handler& h, const Request& req);
void route_prefs_post(Handler& h, const Request& req);

// Host information.
void route_network(Handler& h, const Request& req);
void route_network_qr(Handler& h, const Request& req);
void route_perf(Handler& h, const Request& req);

// The network report object (ips, nics, port, urls_arbitre, urls_graphiste,
// controlToken).
json network_report(const Service& svc);
// A QR code of `text` as an SVG document; empty when it cannot be encoded.
std::string qr_svg(const std::string& text);
// 200 with the QR code of `text` as SVG (never cached: links carry the token), or 500.
void send_qr_svg(Handler& h, const Request& req, const std::string& text);

}  // namespace tavrin
