/*
 * Presents the show values to vMix in two ways: as JSON or XML rows built on request, and as
 * SetText calls pushed by run(). Both name a field through vmix_field(), so a title finds the same
 * names either way. The worker remembers the text each field last accepted and sends only
 * differences, forgetting them when configure() raises the generation. One HTTP request goes out
 * per changed value, and a failure ends the round and brings a pause.
 */
#include "show/vmix.h"

#include <cctype>

#include "exports/export_worker.h"
#include "show/http_client.h"

namespace tavrin {

namespace {
constexpr auto kRequestLimit = std::chrono::milliseconds(2000);
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(2000);

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}
}  // namespace

// "clock" becomes "Clock.Text". The cast is needed because std::toupper is undefined for negative
// values.
std::string vmix_field(const std::string& key) {
  std::string f = key;
  if (!f.empty()) f[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(f[0])));
  return f + ".Text";
}

std::string vmix_json(const ShowValues& v) {
  json row = json::object();
  for (const auto& [k, text] : v.items) row[vmix_field(k)] = text;
  return compact(json::array({std::move(row)}));
}

// Only the texts are escaped; the keys become element names as they are, so a show key must be
// valid as one.
std::string vmix_xml(const ShowValues& v) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data><row>";
  for (const auto& [k, text] : v.items) {
    const std::string f = vmix_field(k);
    out += "<" + f + ">" + xml_escape(text) + "</" + f + ">";
  }
  out += "</row></data>";
  return out;
}

// Each part is encoded by itself, so a value such as "A&B" travels as "A%26B" and does not start a
// new parameter.
std::string vmix_settext_url(const std::string& base, const std::string& input, const std::string& field,
                             const std::string& value) {
  return trimmed_base(base) + "/api/?Function=SetText&Input=" + url_encode(input) + "&SelectedName=" +
         url_encode(field) + "&Value=" + url_encode(value);
}

std::string vmix_function_url(const std::string& base, const std::string& function, const std::string& input,
                              const std::string& value) {
  std::string url = trimmed_base(base) + "/api/?Function=" + url_encode(function);
  // An empty input or value is left out entirely, not sent as an empty parameter.
  if (!input.empty()) url += "&Input=" + url_encode(input);
  if (!value.empty()) url += "&Value=" + url_encode(value);
  return url;
}

void VmixPush::configure(Config cfg) {
  {
    MutexLock g(mu_);
    cfg_ = std::move(cfg);
    ++generation_;
  }
  cv_.notify_all();
}

VmixPush::Config VmixPush::config() const {
  MutexLock g(mu_);
  return cfg_;
}

json VmixPush::status_json() const {
  MutexLock g(mu_);
  return json{{"state", state_}, {"error", error_}, {"sent", sent_}};
}

void VmixPush::run(const ShowSource& src, std::stop_token st) {
  auto sub = src.feed->subscribe();
  std::map<std::string, std::string> shown;  // field -> text vMix has
  // Starts at the largest value so that the first pass counts as a new configuration and sets the
  // state.
  uint64_t gen_seen = ~uint64_t{0};
  while (!st.stop_requested()) {
    Config cfg;
    {
      MutexLock g(mu_);
      cfg = cfg_;
      if (generation_ != gen_seen) {
        gen_seen = generation_;
        shown.clear();  // a new host or input gets every value
        state_ = cfg.url.empty() || cfg.input.empty() ? "stopped" : "idle";
        error_.clear();
      }
    }
    const bool on = !cfg.url.empty() && !cfg.input.empty();
    sub->keep_awake(on);
    sub->listen(on);
    if (!on) {
      MutexLock lk(mu_);
      // Without both a URL and an input there is nothing to send, so the worker sleeps until
      // configure() or a stop.
      cv_.wait(lk, st, [&]() REQUIRES(mu_) { return generation_ != gen_seen; });
      continue;
    }
    auto snap = sub->take_for(st, std::chrono::milliseconds(500));
    if (!snap || !*snap) continue;
    const std::string lang = src.language();
    bool failed = false;
    for (const auto& [key, text] : show_values(**snap, lang).items) {
      const std::string field = vmix_field(key);
      auto it = shown.find(field);
      if (it != shown.end() && it->second == text) continue;
      // Sent without holding mu_, as it may take up to kRequestLimit and status_json() needs the
      // lock.
      HttpAnswer a = http_request({"GET", vmix_settext_url(cfg.url, cfg.input, field, text), {}, ""}, kRequestLimit);
      MutexLock g(mu_);
      if (a.status >= 200 && a.status < 300) {
        // Recorded only on a 2xx answer, so a value that failed still differs and is sent again
        // with a later snapshot.
        shown[field] = text;
        ++sent_;
        state_ = "ok";
      } else {
        state_ = "error";
        // Status 0 means no answer came, and then the client's own error text says why.
        error_ = a.status ? "HTTP " + std::to_string(a.status) : a.error;
        failed = true;
        // The remaining values wait too: with a silent vMix, ten of them would otherwise cost ten
        // limits, 20 seconds.
        break;
      }
    }
    if (failed) {
      MutexLock lk(mu_);
      cv_.wait_for(lk, st, kPauseAfterFailure, [&]() REQUIRES(mu_) { return generation_ != gen_seen; });
    }
  }
  src.feed->unsubscribe(sub);
}

}  // namespace tavrin
