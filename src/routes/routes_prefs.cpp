// The preferences routes over PREFS, guarded by PREFS_LOCK.
#include "match/card_store.h"
#include "match/engine.h"
#include "prefs/prefs.h"
#include "routes/core_routes.h"

namespace tavrin {

void route_prefs_get(Handler& h, const Request& req) {
  std::string text;
  {
    MutexLock g(h.svc.PREFS_LOCK);
    text = spaced(h.svc.PREFS);
  }
  h.json_response(req, text);
}

void route_shortcuts_get(Handler& h, const Request& req) {
  json shortcuts = json::object();
  {
    MutexLock g(h.svc.PREFS_LOCK);
    auto it = h.svc.PREFS.find("shortcuts");
    if (it != h.svc.PREFS.end()) shortcuts = *it;
  }
  h.json_response(req, spaced(shortcuts));
}

void route_prefs_post(Handler& h, const Request& req) {
  std::string text;
  json language;
  {
    MutexLock g(h.svc.PREFS_LOCK);
    json& prefs = h.svc.PREFS;
    auto in_sc = req.body.find("shortcuts");
    auto own_sc = prefs.find("shortcuts");
    if (in_sc != req.body.end() && in_sc->is_object() && own_sc != prefs.end() && own_sc->is_object()) {
      for (auto it = own_sc->begin(); it != own_sc->end(); ++it) {
        if (is_extra_shortcut(it.key())) continue;  // texts only, below
        auto given = in_sc->find(it.key());
        if (given != in_sc->end()) it.value() = *given;
      }
      for (auto it = in_sc->begin(); it != in_sc->end(); ++it)
        if (is_extra_shortcut(it.key()) && is_shortcut_value(it.value())) (*own_sc)[it.key()] = it.value();
    }
    auto lang = req.body.find("language");
    if (lang != req.body.end() && lang->is_string()) language = prefs["language"] = *lang;
    // exportDir changes only through the export folder control.
    // A failed save keeps the change for this run, and says so in the answer.
    const std::string save_error = save_prefs(h.svc.CONFIG_PATH, prefs);
    h.svc.card_store->note_prefs(save_error);  // tried again there, and shown, while it fails
    text = spaced(with_save_error(prefs, save_error));
  }
  // Every open page hears of a new language at once (a display has no
  // control of its own to switch it). Not a snapshot: pages that only read
  // snapshots ignore it, and the snapshot keeps its members.
  if (language.is_string())
    ws_broadcast(h.svc, std::make_shared<const std::string>(compact(json{{"action", "prefs"}, {"language", language}})));
  h.json_response(req, text);
}

}  // namespace tavrin
