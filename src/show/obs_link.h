// The OBS link: a client of obs-websocket 5 that keeps OBS's text sources
// showing the console's values. It connects to the URL the operator set
// ("ws://host:port", OBS's default port 4455), answers the server's Hello
// with an Identify (with the challenge/response authentication when OBS asks
// for a password), and then sends SetInputSettings with the new `text` of a
// mapped input each time its value changes (the map: show value key -> OBS
// input name). Requests of the automations (a scene switch, a source's
// visibility) go the same way.
//
// One worker, "obs-link", does all of it: it takes the newest snapshot from
// the show feed (the tick loop never waits for it), sends with a time limit,
// and after a failure or a drop connects again after a pause that grows from
// 0.5 s to 10 s. Its state, for the operator page: "stopped" (no URL),
// "connecting", "connected" (text "OBS connecté") or "error" with the last
// error's text.
//
// The password stays in memory only: it is never written to a file, shown in
// an answer or logged. Any thread may call the public methods.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "show/show_source.h"
#include "util/json_text.h"
#include "util/mutex.h"

namespace tavrin {

// base64(sha256(base64(sha256(password + salt)) + challenge)): the
// authentication string of obs-websocket 5's Identify.
std::string obs_auth_string(const std::string& password, const std::string& salt, const std::string& challenge);

// "ws://host[:port][/path]": false for anything else.
bool parse_ws_url(const std::string& url, std::string& host, int& port, std::string& path);

// The default map: every show value to the input "Tavrin <key>".
std::map<std::string, std::string> default_obs_map();

class ObsLink {
 public:
  struct Config {
    std::string url;
    std::string password;
    std::map<std::string, std::string> map;  // show key -> input name ("" or missing: not sent)
  };

  // Takes a new configuration; the worker drops its connection and uses it.
  void configure(Config cfg);
  // The URL and map (never the password), and whether a password is set.
  json settings_json() const;
  // {"state", "text", "error", "sent"} for the operator page.
  json status_json() const;
  bool configured() const;
  // Queues one request for OBS ({"requestType": ..., "requestData": {...}});
  // false when the link is not connected or its queue (16) is full.
  bool request(json req);

  void run(const ShowSource& src, std::stop_token st);

  // The password in force, for a settings change that keeps it (ShowHub).
  std::string password_for_hub() const {
    MutexLock g(mu_);
    return cfg_.password;
  }

 private:
  void set_state(const std::string& state, const std::string& error = "");
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  Config cfg_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // moves on with every configure()
  std::string state_ GUARDED_BY(mu_) = "stopped";
  std::string error_ GUARDED_BY(mu_);
  uint64_t sent_ GUARDED_BY(mu_) = 0;  // requests sent since start
  std::deque<json> requests_ GUARDED_BY(mu_);
};

}  // namespace tavrin
