// The show integrations of one Service: the OBS link, the vMix push and the
// automations, with their settings.
//
// The OBS URL and map and the vMix address and input are kept in the data
// folder's "tavrin_show.json" (written with atomic_write); the automations'
// rules in "tavrin_automations.json". The OBS password is never written
// anywhere: it lives in memory for the run, set from the operator page or from
// TAVRIN_OBS_PASSWORD at start. TAVRIN_OBS_URL at start sets the OBS URL for
// the run (the map then defaults to the inputs "Tavrin clock", "Tavrin round",
// ...), without changing the saved settings.
//
// Each integration has its worker (obs-link, vmix-push, automations), started
// by start() and ended by stop(). Any thread may call the other methods.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "show/show_source.h"
#include "show/automations.h"
#include "show/obs_link.h"
#include "show/vmix.h"
#include "util/mutex.h"

namespace tavrin {

class ShowHub {
 public:
  // Settings from `datadir`; getenv_fn: the environment (nullptr: the process's).
  ShowHub(ShowSource source, const std::string& datadir, const char* (*getenv_fn)(const char*) = nullptr);
  ~ShowHub();

  void start();
  void stop();

  // GET "/api/show": settings, states and the last sends.
  json status_json() const;
  // POST "/api/show/obs" {url, password?, map?}: "" or an error text.
  std::string set_obs(const json& body);
  // POST "/api/show/vmix" {url, input}.
  std::string set_vmix(const json& body);
  // POST "/api/show/automations" {rules}.
  std::string set_rules(const json& body, SnapshotPtr baseline = nullptr);

  ObsLink obs;
  VmixPush vmix;

 private:
  // Writes the OBS and vMix settings as they stand; one change (its read, its
  // change and its file) at a time.
  std::string save() const REQUIRES(mu_);
  const ShowSource source_;
  std::string path_;
  Automations automations_;
  mutable Mutex mu_;
  std::vector<Worker> workers_;
};

}  // namespace tavrin
