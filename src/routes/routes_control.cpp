// The keyed HTTP API of the control surfaces: "/api/v1/<action>",
// "/api/v1/<button...>" and "/api/v1/state" (control/control_road.h).
#include <list>
#include <memory>
#include <mutex>

#include "control/control_road.h"
#include "control/osc_link.h"
#include "live/ws_session.h"
#include "match/engine.h"
#include "http/access.h"
#include "routes/routes.h"
#include "wire/request_reader.h"
#include "platform/socket.h"
#include "util/text.h"

namespace tavrin {

namespace {

// Never read by another site's script: no Access-Control-Allow-Origin.
void answer(Handler& h, int code, const json& body) {
  h.send(code,
         {{"Content-Type", "application/json"},
          {"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"}},
         spaced(body));
}

void fail(Handler& h, int code, const char* error) { answer(h, code, json{{"ok", false}, {"error", error}}); }

// The key: "key" in the query, else an "Authorization: Bearer" header, else
// (POST) the body's "key".
std::string presented_key(const Request& req) {
  if (auto q = query_value(req.query, "key")) {
    if (auto d = percent_decode(*q)) return *d;
    return {};
  }
  if (const std::string* a = req.header("Authorization")) {
    std::string_view v = trim_blanks(*a);
    if (v.size() > 7 && iequals(std::string(v.substr(0, 7)), "bearer ")) return std::string(trim_blanks(v.substr(7)));
  }
  if (auto k = req.body.find("key"); k != req.body.end() && k->is_string()) return k->get<std::string>();
  return {};
}

// A browser page of another site: its Origin is not one of ours, or the
// browser says the request is cross-site. Such a request never acts, key or not.
bool cross_site(const Service& svc, const Request& req) {
  const std::string* origin = req.header("Origin");
  if (origin && !origin->empty() && !is_own_origin(svc, *origin)) return true;
  const std::string* site = req.header("Sec-Fetch-Site");
  return site && iequals(*site, "cross-site");
}

std::vector<std::string> split_on(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    const size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

// The query's pieces but the key, decoded, as action parameters.
std::optional<json> query_params(const std::string& query) {
  json out = json::object();
  for (const std::string& piece : split_on(query, '&')) {
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    auto k = percent_decode(std::string_view(piece).substr(0, eq));
    auto v = percent_decode(std::string_view(piece).substr(eq + 1));
    if (!k || !v) return std::nullopt;
    if (*k == "key" || *k == "tok" || *k == "action" || k->empty()) continue;
    out[*k] = query_scalar(*v);
  }
  return out;
}

}  // namespace

void route_control_api(Handler& h, const Request& req, bool post) {
  Service& svc = h.svc;
  if (cross_site(svc, req)) return fail(h, 403, "cross-site request");
  json body = json::object();
  if (post) {
    if (!trim_blanks(req.body_bytes).empty()) {
      auto parsed = parse_json_object(req.body_bytes);
      if (!parsed) return fail(h, 400, "body is not a JSON object");
      body = std::move(*parsed);
    }
  }
  const std::string key = presented_key(req);
  if (key.empty()) return fail(h, 401, "missing key");
  const auto device = control_device(svc, key);
  if (!device) return fail(h, 403, "invalid key");

  const std::vector<std::string> segs = split_path(std::string_view(req.path).substr(std::string_view("/api/v1").size()));
  if (segs.size() == 1 && segs[0] == "state") {
    if (post) return fail(h, 405, "state is read with GET");
    return answer(h, 200, json{{"ok", true}, {"snapshot", snapshot(svc)}});
  }
  // A HEAD asks what a GET would answer; it never acts.
  if (h.head_request) return fail(h, 405, "actions are sent with GET or POST");
  json message;
  if (segs.size() == 1 && action_name(json(segs[0]))) {
    // One action of the vocabulary with its parameters.
    if (post) {
      message = std::move(body);
      message.erase("key");
    } else {
      auto params = query_params(req.query);
      if (!params) return fail(h, 400, "bad query");
      message = std::move(*params);
    }
    message["action"] = segs[0];
  } else {
    // A button; its number may also come as "delta" (query or body).
    std::optional<json> value;
    if (post) {
      if (auto d = body.find("delta"); d != body.end()) value = *d;
    } else if (auto d = query_value(req.query, "delta")) {
      if (auto t = percent_decode(*d)) value = query_scalar(*t);
    }
    auto m = button_message(segs, value ? &*value : nullptr);
    if (!m) return fail(h, 404, "unknown action");
    message = std::move(*m);
  }
  if (!apply_control(svc, message, control_origin(*device))) return fail(h, 404, "unknown action");
  answer(h, 200, json{{"ok", true}, {"snapshot", snapshot(svc)}});
}

}  // namespace tavrin

namespace tavrin {

namespace {

// The open sessions of the control surfaces, by Service, with their
// device: a revoked key's sessions are closed, so the surface finds out at
// once (its reconnection is refused) instead of pressing buttons that do nothing.
struct KeyedSession {
  const Service* svc;
  std::string device;
  std::weak_ptr<TcpConnection> conn;
};
std::mutex keyed_mu;
std::list<KeyedSession> keyed_sessions;

}  // namespace

void route_ws_keyed(Handler& h, const Request& req) {
  if (cross_site(h.svc, req)) return fail(h, 403, "cross-site request");
  const std::string key = presented_key(req);
  if (key.empty()) return fail(h, 401, "missing key");
  const auto device = control_device(h.svc, key);
  if (!device) return fail(h, 403, "invalid key");
  const ActionOrigin from = control_origin(*device);
  std::list<KeyedSession>::iterator mine;
  {
    std::lock_guard<std::mutex> g(keyed_mu);
    mine = keyed_sessions.insert(keyed_sessions.end(), KeyedSession{&h.svc, device->id, h.conn});
  }
  struct Leave {
    std::list<KeyedSession>::iterator it;
    ~Leave() {
      std::lock_guard<std::mutex> g(keyed_mu);
      keyed_sessions.erase(it);
    }
  } leave{mine};
  route_ws(h, req, &from, apply_control_message);
}

void close_control_sessions(Service& svc, const std::string& device_id) {
  std::vector<std::shared_ptr<TcpConnection>> closing;
  {
    std::lock_guard<std::mutex> g(keyed_mu);
    for (const auto& k : keyed_sessions)
      if (k.svc == &svc && k.device == device_id)
        if (auto c = k.conn.lock()) closing.push_back(std::move(c));
  }
  for (auto& c : closing) c->close();  // the session's reader wakes and ends it
}

void route_osc_get(Handler& h, const Request& req) { h.json_response(req, spaced(h.svc.osc->status_json())); }

void route_osc_post(Handler& h, const Request& req) {
  // The port it opens and the hosts it lets in are the operator's to choose.
  if (!from_operator_machine(h.svc, req)) {
    Headers hs;
    h.cors(req, hs);
    h.send(403, hs, R"({"error":"operator machine only"})");
    return;
  }
  const std::string error = h.svc.osc->configure(req.body);
  json answer = h.svc.osc->status_json();
  answer["ok"] = error.empty();
  answer["error"] = error.empty() ? answer["error"] : json(error);
  h.json_response(req, spaced(answer));
}

}  // namespace tavrin
