// The named devices' routes and the cards' route.
#include "engine/judging.h"
#include "http/access.h"
#include "match/engine.h"
#include "routes/core_routes.h"
#include "routes/routes.h"
#include "platform/netif.h"
#include "relay/relay_client.h"

namespace tavrin {

namespace {

// The page a device of this role opens: the judge's card, the scorer's
// table, the display, or the operator page (an operator or control device).
const char* role_page(DeviceRole role) {
  switch (role) {
    case DeviceRole::Judge: return "/juge";
    case DeviceRole::Scorer: return "/table";
    case DeviceRole::Viewer: return "/graphiste";
    default: return "/";
  }
}

std::string device_link(const std::string& ip, int port, DeviceRole role, const std::string& key) {
  return "http://" + ip + ":" + std::to_string(port) + role_page(role) + "?key=" + key;
}

json device_json(const Device& d) {
  return json{{"id", d.id}, {"name", d.name}, {"role", role_text(d.role)}, {"created", d.created_ms}};
}

void answer(Handler& h, const Request& req, int code, const json& body) {
  if (code == 200) return h.json_response(req, spaced(body));
  Headers hs;
  h.cors(req, hs);
  hs.emplace_back("Content-Type", "application/json");
  h.send(code, hs, spaced(body));
}

// After a change: the bout's judges follow the store, and every connection
// from other machines ends, so the pages of a revoked key stop at once; the
// others reconnect with their keys.
void devices_changed(Service& svc) {
  refresh_judges(svc);
  if (svc.tunnel_mgr) svc.tunnel_mgr->send_keys();
  svc.close_remote_connections();
}

}  // namespace

void route_devices_create(Handler& h, const Request& req) {
  const json& body = req.body;
  auto name = body.is_object() ? body.find("name") : body.end();
  auto role_in = body.is_object() ? body.find("role") : body.end();
  if (name == body.end() || !name->is_string()) return answer(h, req, 400, json{{"error", "name"}});
  std::optional<DeviceRole> role;
  if (role_in != body.end() && role_in->is_string()) role = role_from_text(role_in->get<std::string>());
  if (!role) return answer(h, req, 400, json{{"error", "role"}});
  if (device_name(name->get_ref<const std::string&>()).empty()) return answer(h, req, 400, json{{"error", "name"}});
  const size_t before = h.svc.devices->list().size();
  auto made = h.svc.devices->create(name->get<std::string>(), *role);
  if (!made) {
    // A name refused, a full store, or a file that could not be written
    // (the console says which).
    const bool full = before >= kDevicesMax;
    return answer(h, req, 507, json{{"error", full ? "full" : "not saved"}});
  }
  std::vector<NicEntry> nics = get_all_nics();
  json urls = json::array();
  for (const NicEntry& n : nics) urls.push_back(device_link(n.ip, h.svc.PORT, made->device.role, made->key));
  const std::string url =
      urls.empty() ? device_link("127.0.0.1", h.svc.PORT, made->device.role, made->key) : urls[0].get<std::string>();
  json out = json{{"id", made->device.id},
                  {"name", made->device.name},
                  {"role", role_text(made->device.role)},
                  {"key", made->key},
                  {"url", url},
                  {"urls", std::move(urls)},
                  {"qrSvg", qr_svg(url)}};
  // Through the relay while it is active: the room's address with the key as the window's key.
  if (h.svc.tunnel_mgr) {
    if (std::string pub = h.svc.tunnel_mgr->public_url(); !pub.empty()) {
      const char* page = role_page(made->device.role);
      out["relayUrl"] = pub + (std::string(page) == "/" ? "" : page) + "?tok=" + made->key;
    }
  }
  if (made->device.role == DeviceRole::Judge) refresh_judges(h.svc);
  if (h.svc.tunnel_mgr) h.svc.tunnel_mgr->send_keys();
  answer(h, req, 200, out);
}

void route_devices_list(Handler& h, const Request& req) {
  json list = json::array();
  for (const Device& d : h.svc.devices->list()) list.push_back(device_json(d));
  answer(h, req, 200, json{{"devices", std::move(list)}});
}

void route_devices_revoke(Handler& h, const Request& req, const std::string& id) {
  if (!h.svc.devices->revoke(id)) return answer(h, req, 404, json{{"error", "unknown device"}});
  answer(h, req, 200, json{{"ok", true}});
  close_control_sessions(h.svc, id);  // a control surface on this machine hears it too
  devices_changed(h.svc);
}

void route_judging(Handler& h, const Request& req) {
  std::optional<ActionOrigin> from = request_sender(h.svc, req);
  if (!from) return h.empty(403);
  const json cards = h.svc.match->with_state([&](const MatchState& st) {
    if (from->role == DeviceRole::Operator || from->role == DeviceRole::Control) return cards_json(st);
    if (from->role == DeviceRole::Judge) return cards_json(st, from->named);
    return json();
  });
  if (cards.is_null()) return h.empty(403);
  // Secrets of the judges: never kept by a cache on the way.
  Headers hs;
  h.cors(req, hs);
  hs.emplace_back("Content-Type", "application/json");
  hs.emplace_back("Cache-Control", "no-store");
  h.send(200, hs, spaced(cards));
}

}  // namespace tavrin
