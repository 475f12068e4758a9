// vMix: the show values as vMix's data sources read them, and the push of
// changed values to a vMix host through its HTTP API.
//
// The data source (GET "/api/vmix.json", "/api/vmix.xml"): one row whose
// fields are named after vMix title fields, "Clock.Text", "Round.Text",
// "Phase.Text", "NameA.Text", "PtsA.Text", ... "Next.Text", so that a title
// whose text fields carry those names takes the values by name.
//
// The push: with a vMix address ("http://host:8088") and a title input (its
// name, number or key) set by the operator, the worker "vmix-push" sends
// /api/?Function=SetText&Input=<input>&SelectedName=<field>&Value=<text> for
// each value that changed, one request at a time, each within 2 s; after a
// failure it waits 2 s before trying again, so a dead host costs one request
// every 2 s and nothing else. Any thread may call the public methods.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "exports/show_values.h"
#include "show/show_source.h"
#include "util/mutex.h"

namespace tavrin {

// "clock" -> "Clock.Text".
std::string vmix_field(const std::string& key);
// [{"Clock.Text": "05:00", ...}] in the service's compact JSON.
std::string vmix_json(const ShowValues& v);
// <?xml ...?><data><row><Clock.Text>05:00</Clock.Text>...</row></data>
std::string vmix_xml(const ShowValues& v);
// The SetText request's URL for one field.
std::string vmix_settext_url(const std::string& base, const std::string& input, const std::string& field,
                             const std::string& value);
// A vMix function request's URL: /api/?Function=<f>[&Input=...][&Value=...].
std::string vmix_function_url(const std::string& base, const std::string& function, const std::string& input,
                              const std::string& value);

class VmixPush {
 public:
  struct Config {
    std::string url;    // "http://host:port"; empty: no push
    std::string input;  // the title input
  };
  void configure(Config cfg);
  Config config() const;
  json status_json() const;  // {"state", "error", "sent"}
  void run(const ShowSource& src, std::stop_token st);

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  Config cfg_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::string state_ GUARDED_BY(mu_) = "stopped";
  std::string error_ GUARDED_BY(mu_);
  uint64_t sent_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavrin
