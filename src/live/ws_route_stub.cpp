// Stand-in until WebSocket sessions exist.
#include "http/routes.h"

namespace tavrin {
void route_ws(Handler& h, const Request&) { h.empty(404); }
}  // namespace tavrin
