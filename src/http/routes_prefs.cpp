// The preferences routes over PREFS, guarded by PREFS_LOCK.
#include "http/core_routes.h"
#include "http/prefs.h"

namespace tavrin {

// Serves and edits the shared preferences as JSON. Each route copies or renders what it needs
// under PREFS_LOCK and answers after releasing it, so a slow client does not hold the lock. The
// edit merges, saves and renders in one hold, so its answer shows no later edit.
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
  {
    MutexLock g(h.svc.PREFS_LOCK);
    json& prefs = h.svc.PREFS;
    auto in_sc = req.body.find("shortcuts");
    auto own_sc = prefs.find("shortcuts");
    if (in_sc != req.body.end() && in_sc->is_object() && own_sc != prefs.end() && own_sc->is_object()) {
      // Walking the stored keys drops unknown posted ones: stored {a:1} with posted {a:2, b:3}
      // becomes {a:2}.
      for (auto it = own_sc->begin(); it != own_sc->end(); ++it) {
        auto given = in_sc->find(it.key());
        if (given != in_sc->end()) it.value() = *given;
      }
    }
    auto lang = req.body.find("language");
    if (lang != req.body.end() && lang->is_string()) prefs["language"] = *lang;
    // exportDir changes only through the export folder control.
    save_prefs(h.svc.CONFIG_PATH, prefs);
    text = spaced(prefs);
  }
  h.json_response(req, text);
}

}  // namespace tavrin
