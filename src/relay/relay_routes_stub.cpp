// Stand-in until the relay routes exist.
#include "http/routes.h"

namespace tavrin {
// These five handlers ignore the request and answer 404 with an empty body, so a caller sees the
// tunnel routes as absent.
void route_tunnel_status(Handler& h, const Request&) { h.empty(404); }
void route_tunnel_log(Handler& h, const Request&) { h.empty(404); }
void route_tunnel_diag(Handler& h, const Request&) { h.empty(404); }
void route_tunnel_start(Handler& h, const Request&) { h.empty(404); }
void route_tunnel_stop(Handler& h, const Request&) { h.empty(404); }
}  // namespace tavrin
