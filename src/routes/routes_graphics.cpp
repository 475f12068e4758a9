// The sponsor images of the broadcast graphics' break loop: upload, list,
// delete and the images themselves. The files live in the data folder's
// "sponsors" folder under names we choose; the list (with each image's
// duration) is part of the graphics settings, so every display follows it.
#include <filesystem>
#include <system_error>

#include "engine/graphics.h"
#include "http/access.h"
#include "match/card_store.h"
#include "routes/core_routes.h"
#include "server/match.h"
#include "server/service.h"
#include "util/encoding.h"
#include "util/files.h"

namespace tavrin {

namespace {

std::string sponsor_dir(const Service& svc) { return svc.DATADIR + "/" + SPONSOR_DIR; }

json sponsors_json(const GraphicsSettings& g) { return graphics_json(g)["sponsors"]; }

// Inside the match's lock: the preferences follow the settings (LOCK before
// PREFS_LOCK); the card store writes them on its own thread, and the displays
// hear of them with the next snapshot.
void settings_changed(Service& svc, const GraphicsSettings& g) {
  {
    MutexLock p(svc.PREFS_LOCK);
    svc.PREFS["graphics"] = graphics_json(g);
  }
  svc.card_store->save_prefs();
}

void answer(Handler& h, const Request& req, json j) { h.json_response(req, spaced(j)); }

json refusal(const char* error) { return json{{"ok", false}, {"error", error}}; }

}  // namespace

void route_sponsors_list(Handler& h, const Request& req) {
  json list = h.svc.match->with_state([](const MatchState& st) { return sponsors_json(st.graphics); });
  answer(h, req, json{{"sponsors", std::move(list)}, {"max", SPONSORS_MAX}, {"maxBytes", kSponsorMaxBytes}});
}

void route_sponsor_upload(Handler& h, const Request& req) {
  if (!from_operator_machine(h.svc, req)) return h.empty(403);
  const std::string& bytes = req.body_bytes;
  if (bytes.empty()) return answer(h, req, refusal("empty"));
  if (bytes.size() > kSponsorMaxBytes) return answer(h, req, refusal("too large"));
  const std::string kind = sniff_image(bytes);
  if (kind.empty()) return answer(h, req, refusal("not a PNG, JPEG or SVG image"));
  if (h.svc.match->with_state([](const MatchState& st) { return st.graphics.sponsors.size(); }) >= SPONSORS_MAX)
    return answer(h, req, refusal("full"));
  // Our own name, never the uploader's: 64 random bits and the type the bytes are.
  const std::string name = "sp-" + hex_lower(secure_random_bytes(8)) + "." + kind;
  const std::string dir = sponsor_dir(h.svc);
  if (std::string err = create_directories(dir); !err.empty()) return answer(h, req, refusal(err.c_str()));
  if (std::string err = atomic_write(dir + "/" + name, bytes); !err.empty()) return answer(h, req, refusal(err.c_str()));
  json list;
  bool kept = false;
  h.svc.match->with_state([&](MatchState& st) {
    auto& sponsors = st.graphics.sponsors;
    if (sponsors.size() < SPONSORS_MAX) {
      sponsors.push_back(SponsorImage{name});
      settings_changed(h.svc, st.graphics);
      kept = true;
    }
    list = sponsors_json(st.graphics);
  });
  h.svc.feed.wake();
  if (!kept) {  // another upload took the last place meanwhile
    std::error_code ec;
    std::filesystem::remove(dir + "/" + name, ec);
    return answer(h, req, refusal("full"));
  }
  answer(h, req, json{{"ok", true}, {"file", name}, {"sponsors", std::move(list)}});
}

void route_sponsor_delete(Handler& h, const Request& req) {
  if (!from_operator_machine(h.svc, req)) return h.empty(403);
  auto f = req.body.find("file");
  if (f == req.body.end() || !f->is_string() || !sponsor_name_ok(f->get<std::string>()))
    return answer(h, req, refusal("no such image"));
  const std::string name = f->get<std::string>();
  bool found = false;
  json list;
  h.svc.match->with_state([&](MatchState& st) {
    found = std::erase_if(st.graphics.sponsors, [&](const SponsorImage& s) { return s.file == name; }) > 0;
    if (found) settings_changed(h.svc, st.graphics);
    list = sponsors_json(st.graphics);
  });
  if (!found) return answer(h, req, refusal("no such image"));
  h.svc.feed.wake();
  std::error_code ec;
  std::filesystem::remove(sponsor_dir(h.svc) + "/" + name, ec);
  answer(h, req, json{{"ok", true}, {"sponsors", std::move(list)}});
}

void route_sponsor_image(Handler& h, const Request& req, const std::string& name) {
  if (!sponsor_name_ok(name)) return h.empty(404);
  FileRead file = read_regular_file(sponsor_dir(h.svc) + "/" + name);
  if (file.kind != FileRead::Kind::kRead) return h.empty(404);
  Headers hs;
  h.cors(req, hs);
  const std::string ext = name.substr(name.size() - 3);
  hs.emplace_back("Content-Type", ext == "png" ? "image/png" : ext == "jpg" ? "image/jpeg" : "image/svg+xml");
  // An SVG opened on its own is a document: it may draw, never run script,
  // fetch anything or reach the service's origin.
  hs.emplace_back("Content-Security-Policy", "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox");
  // A name is never used for other bytes: a window may keep it.
  hs.emplace_back("Cache-Control", "private,max-age=86400");
  h.send(200, hs, file.bytes);
}

}  // namespace tavrin
