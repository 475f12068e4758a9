/*
 * Brings the stored settings, the environment and the operator's changes together and hands them
 * to the three integrations, each of which runs in its own worker. The constructor configures
 * everything before start() creates the workers, so they begin with complete settings. A change is
 * checked first, then put in force, then saved from what the integrations report, while mu_ keeps
 * two changes from mixing. The integrations hold the current settings themselves; the hub keeps no
 * second copy.
 */
#include "show/show_hub.h"

#include <cstdio>
#include <cstdlib>

#include "show/http_client.h"
#include "util/files.h"

namespace tavrin {

namespace {
const char* process_getenv(const char* name) { return std::getenv(name); }

constexpr size_t kMaxSetting = 512;

// Must hold before a setting is read with get<std::string>(), which throws on another type. The
// limit counts bytes, not characters.
bool short_text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() && it->get_ref<const std::string&>().size() <= kMaxSetting;
}

// Anything but an object gives the default map, while an empty object gives an empty map and so
// sends nothing. Unknown keys and names over 256 bytes are left out.
std::map<std::string, std::string> map_from(const json& j) {
  std::map<std::string, std::string> m;
  if (!j.is_object()) return default_obs_map();
  for (const auto& k : show_keys()) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string() && it->get_ref<const std::string&>().size() <= 256) m[k] = it->get<std::string>();
  }
  return m;
}
}  // namespace

// automations_ is given obs and vmix, so both must stay declared before it in the class: members
// are built in declaration order.
ShowHub::ShowHub(ShowSource source, const std::string& datadir, const char* (*getenv_fn)(const char*))
    : source_(std::move(source)), path_(datadir + "/tavrin_show.json"),
      automations_(datadir + "/tavrin_automations.json", obs, vmix) {
  if (!getenv_fn) getenv_fn = process_getenv;
  ObsLink::Config oc;
  oc.map = default_obs_map();
  VmixPush::Config vc;
  if (auto text = read_file(path_)) {
    if (auto j = parse_json_object(*text)) {
      // A missing section reads as null and is skipped, which leaves the defaults.
      const json& o = (*j)["obs"];
      if (o.is_object()) {
        if (short_text(o, "url")) oc.url = o["url"].get<std::string>();
        if (o.contains("map")) oc.map = map_from(o["map"]);
      }
      const json& v = (*j)["vmix"];
      if (v.is_object()) {
        if (short_text(v, "url")) vc.url = v["url"].get<std::string>();
        if (short_text(v, "input")) vc.input = v["input"].get<std::string>();
      }
    } else {
      std::fprintf(stderr, "[Tavrin] %s ignoré : illisible\n", path_.c_str());
    }
  }
  // Comes after the file so that it wins over it; an empty variable counts as unset.
  if (const char* url = getenv_fn("TAVRIN_OBS_URL"); url && *url) {
    oc.url = url;
    oc.map = default_obs_map();
  }
  if (const char* pw = getenv_fn("TAVRIN_OBS_PASSWORD"); pw && *pw) oc.password = pw;
  obs.configure(std::move(oc));
  vmix.configure(std::move(vc));
  automations_.load();
}

ShowHub::~ShowHub() { stop(); }

void ShowHub::start() {
  // The workers use this hub's members, so the hub must not move or go away while they run; the
  // destructor calls stop() for that.
  workers_.emplace_back("obs-link", [this](std::stop_token st) { obs.run(source_, st); });
  workers_.emplace_back("vmix-push", [this](std::stop_token st) { vmix.run(source_, st); });
  workers_.emplace_back("automations", [this](std::stop_token st) { automations_.run(source_, st); });
}

void ShowHub::stop() {
  // All are asked to stop before the first is destroyed, so they wind down side by side and not
  // one after another.
  for (auto& w : workers_) w.request_stop();
  workers_.clear();
  automations_.stop_lanes();
}

// Each integration is read under its own lock, so the parts may come from slightly different
// moments.
json ShowHub::status_json() const {
  json obs_j = obs.settings_json();
  obs_j["status"] = obs.status_json();
  const auto vc = vmix.config();
  json vmix_j = {{"url", vc.url}, {"input", vc.input}, {"status", vmix.status_json()}};
  json events = json::array();
  for (const auto& e : automation_events()) events.push_back(e);
  json keys = json::array();
  for (const auto& k : show_keys()) keys.push_back(k);
  return json{{"obs", std::move(obs_j)},
              {"vmix", std::move(vmix_j)},
              {"automations", {{"rules", automations_.rules()}, {"last", automations_.last_sends()}}},
              {"events", std::move(events)},
              {"keys", std::move(keys)}};
}

std::string ShowHub::save() const {
  json o = obs.settings_json();
  o.erase("passwordSet");  // the password itself is never written
  const auto vc = vmix.config();
  return atomic_write(path_, to_indented_text(json{{"obs", o}, {"vmix", {{"url", vc.url}, {"input", vc.input}}}}));
}

std::string ShowHub::set_obs(const json& body) {
  // Held from reading the current settings to writing the file, so a simultaneous set_vmix()
  // cannot save an older state over this one.
  MutexLock g(mu_);
  if (!body.is_object() || !short_text(body, "url")) return "url: a text is expected";
  const std::string url = body["url"].get<std::string>();
  std::string host, path;
  int port;
  // An empty URL is accepted and turns the link off.
  if (!url.empty() && !parse_ws_url(url, host, port, path)) return "url: ws://host:port is expected";
  json cur = obs.settings_json();
  ObsLink::Config c;
  c.url = url;
  // Without a map in the body, the one in force is kept.
  c.map = body.contains("map") ? map_from(body["map"]) : map_from(cur["map"]);
  // The password: a new one when given, "" clears it, left out keeps it.
  if (body.contains("password")) {
    if (!short_text(body, "password")) return "password: a text is expected";
    c.password = body["password"].get<std::string>();
  } else {
    c.password = obs.password_for_hub();
  }
  obs.configure(std::move(c));
  // The new settings are already in force here, so an error from the write means only that they
  // were not saved.
  return save();
}

std::string ShowHub::set_vmix(const json& body) {
  MutexLock g(mu_);
  if (!body.is_object() || !short_text(body, "url") || !short_text(body, "input")) return "url, input: texts are expected";
  VmixPush::Config c{body["url"].get<std::string>(), body["input"].get<std::string>()};
  HttpUrl u;
  if (!c.url.empty() && (!parse_http_url(c.url, u) || u.target != "/")) return "url: http://host:port is expected";
  vmix.configure(std::move(c));
  return save();
}

std::string ShowHub::set_rules(const json& body, SnapshotPtr baseline) {
  if (!body.is_object() || !body.contains("rules")) return "rules: a list is expected";
  try {
    return automations_.set_rules(body["rules"], std::move(baseline));
  } catch (const std::exception& e) {
    // An exception becomes the error text, like any other refusal.
    return e.what();
  }
}

}  // namespace tavrin
