// The show routes: the vMix data source, and the settings and states of the
// show integrations (OBS, vMix push, automations) for the operator page.
#include "exports/show_values.h"
#include "http/access.h"
#include "match/engine.h"
#include "routes/routes.h"
#include "show/show_hub.h"
#include "show/vmix.h"

namespace tavrin {

namespace {

ShowValues current_values(Handler& h) {
  std::string lang;
  {
    MutexLock g(h.svc.PREFS_LOCK);
    lang = show_language(h.svc.PREFS);
  }
  return show_values(snapshot(h.svc), lang);
}

void send_typed(Handler& h, const Request& req, const char* type, const std::string& body) {
  Headers headers;
  h.cors(req, headers);
  headers.emplace_back("Content-Type", type);
  headers.emplace_back("Cache-Control", "no-store");
  h.send(200, headers, body);
}

}  // namespace

void route_vmix_data(Handler& h, const Request& req, bool xml) {
  const ShowValues v = current_values(h);
  if (xml) send_typed(h, req, "application/xml; charset=utf-8", vmix_xml(v));
  else send_typed(h, req, "application/json; charset=utf-8", vmix_json(v));
}

void route_show_get(Handler& h, const Request& req) { h.json_response(req, spaced(h.svc.show->status_json())); }

void route_show_post(Handler& h, const Request& req, const std::string& what) {
  // Every target these settings name receives requests from this machine:
  // only the operator's own machine sets them.
  if (!from_operator_machine(h.svc, req)) {
    Headers hs;
    h.cors(req, hs);
    h.send(403, hs, R"({"error":"operator machine only"})");
    return;
  }
  std::string error;
  if (what == "obs") error = h.svc.show->set_obs(req.body);
  else if (what == "vmix") error = h.svc.show->set_vmix(req.body);
  else if (what == "automations") error = h.svc.show->set_rules(req.body, std::make_shared<const json>(snapshot(h.svc)));
  else return h.empty(404);
  json answer = h.svc.show->status_json();
  answer["ok"] = error.empty();
  answer["error"] = error;
  h.json_response(req, spaced(answer));
}

}  // namespace tavrin
