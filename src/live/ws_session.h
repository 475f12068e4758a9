// Page sessions: the read loop of one page's WebSocket, and the removal of
// page connections from the registries that both the session end and the
// workers use.
//
// A session runs in its connection's own thread, the only reader of that
// connection. The loop reads from `in` (the page's own stream in the service;
// a scripted stream in tests and fuzzing) and writes through the page's outbox.
#pragma once

#include <vector>

#include "engine/origin.h"
#include "http/handler.h"
#include "server/service.h"
#include "ws/ws_codec.h"
#include "ws/ws_deflate.h"
#include "ws/ws_registry.h"

namespace tavrin {

// What the request's offers of compression agree to (nothing when it offers none).
PmdAgreement ws_compression_agreement(const Request& req);
// The server side of the opening handshake: writes the 101 head (with
// Access-Control-Allow-Origin for one of the service's own origins, and the
// compression agreed, if any); false, nothing written, without a usable
// Sec-WebSocket-Key.
bool ws_handshake(Handler& h, const Request& req, const PmdAgreement& deflate = {});

// GET "/ws" with "Upgrade: websocket", access already checked (the route
// table's row). Takes the connection over (sets h.taken_over) once upgraded.
using WsActionFn = void (*)(Service& svc, const json& action, const json& params, const ActionOrigin& from);
// A session opened with a control key acts with that key's device (`keyed`)
// through `act`; without one, the access check has passed.
void route_ws(Handler& h, const Request& req, const ActionOrigin* keyed = nullptr, WsActionFn act = nullptr);

// A Sec-WebSocket-Key that is 16 bytes in base64.
bool ws_key_valid(std::string_view key);
// What an upgrade request to "/ws" is refused with: 0 when it may be upgraded;
// 400 for an HTTP/1.0 request, a Connection header without the token
// "upgrade", a key that is not 16 bytes in base64 or no version; 426 for a
// Sec-WebSocket-Version other than 13.
int ws_upgrade_refusal(const Request& req);

// Adds the page to ws_clients with its activity set to now.
void ws_register_page(Service& svc, const PagePtr& page);

// Where action messages go: apply_action in the service; a fuzzing harness
// passes a filter in front of it.

// Handles one frame read from the page. False when the session must end
// (a close frame, or the connection can no longer be written).
bool ws_handle_frame(Service& svc, const PagePtr& page, const WsReadResult& frame, const ActionOrigin& from,
                     WsActionFn act = nullptr);

// The session loop: reads messages (fragments joined, every frame rule of a
// server endpoint checked) until the peer closes, the connection fails, a
// close frame arrives (answered), or a rule is broken (a message over
// settings.ws_max_payload, bad UTF-8, a protocol fault), which is answered by
// a close frame with its code; then ends the session (removal from the
// registries, then close).
void ws_client_loop(Service& svc, const PagePtr& page, Connection& in, const ActionOrigin& from,
                    WsActionFn act = nullptr);

// Dead-connection removal: removes every page from ws_clients, ws_last_activity
// and ws_client_category under ws_lock, then closes each after releasing it.
// With a close_code, each page is first sent a close frame with it, as far as
// its socket takes it without waiting. Harmless for pages already removed or
// closed.
void ws_remove_and_close(Service& svc, const std::vector<PagePtr>& pages, int close_code = 0);

// Ends every page session with a close frame carrying close_code (the
// service stops: 1001).
void ws_close_all(Service& svc, int close_code);

}  // namespace tavrin
