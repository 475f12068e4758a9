// The Host check, the access check and the own-origin rule.
//
// Every request must name this service in its Host (or send none): a web site
// that rebinds its own name to one of this machine's addresses would
// otherwise read the service's answers through the operator's browser.
// A request passes the access check when it comes from this machine's
// loopback address, names this service by a loopback Host (or sends no Host),
// and carries no Origin or one of the service's own origins; or when its query
// string carries tok equal to CONTROL_TOKEN. The token is compared in
// constant time. Pure over fixed values of the run; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/origin.h"
#include "http/request.h"
#include "server/service.h"

namespace tavrin {

// True exactly for "127.0.0.1", "::1" and "::ffff:127.0.0.1".
bool is_local_addr(std::string_view peer);

// The value under `key` in a query string split on "&" and at the first "="
// of each piece; a later piece replaces an earlier one; nothing is decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// The Host header names this service on a loopback address with its port
// ("127.0.0.1:P", "localhost:P", "[::1]:P", any case), or is absent.
bool is_loopback_host(const Service& svc, const std::string* host);

// The Host check that every route passes first: the Host is absent, names a
// loopback address or one of this machine's IPv4 addresses with the service
// port, is the relay host, or the public host (with or without its port), in
// any case.
bool host_ok(const Service& svc, const std::string* host);

// Origin values that the service treats as its own: http://{127.0.0.1,
// localhost,[::1],each IPv4 of this machine}:PORT, https://VPS_HOST and
// http(s)://PUBLIC_HOST, compared ignoring ASCII case.
bool is_own_origin(const Service& svc, std::string_view origin);

// given == token, in time that does not depend on where they differ; an empty
// token never matches.
bool token_matches(std::string_view given, std::string_view token);

// The request came through a reverse proxy: it carries Forwarded,
// X-Forwarded-For or X-Real-IP, or names the public host (PUBLIC_HOST) in
// its Host or its Origin.
bool through_proxy(const Service& svc, const Request& req);

// The request comes from the operator's own machine: this machine's loopback
// address, a loopback Host (or none), and no Origin or one of the service's
// own. A request through a proxy counts as a LAN client, unless the proxy is
// trusted (TRUST_PROXY) and every client address it forwards is loopback.
bool from_operator_machine(const Service& svc, const Request& req);

bool token_ok(const Service& svc, const Request& req);

// Who sent a request to a route that named devices may use (the control
// route, the WebSocket, the event stream, the cards): the operator's machine
// or the access key (role operator), or a device key given as "key" in the
// query (its role and id; a key, when given, decides even on the operator's
// machine); nullopt when none of them holds. The device key is checked by
// its digest, in constant time.
std::optional<ActionOrigin> request_sender(const Service& svc, const Request& req);

// Who sent a request that passed the access check: the operator's machine or
// a LAN device.
ActionOrigin action_origin(const Service& svc, const Request& req);

// This machine's IPv4 addresses for the own-origin rule, refreshed at most
// every few seconds.
std::vector<std::string> machine_ipv4_addresses();

}  // namespace tavrin
