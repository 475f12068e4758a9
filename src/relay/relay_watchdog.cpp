// The relay health watchdog (thread "relay-health"): probes the room's public
// URL every watchdog period while the link is active, and cuts the link whose
// URL failed watchdog_failures probes in a row, so it reconnects.
#include <memory>

#include "platform/http_get.h"
#include "platform/socket.h"
#include "relay/relay_client.h"

namespace tavrin {

void RelayClient::health_watchdog(std::stop_token st) {
  const Settings& s = engine_.settings;
  int failures = 0;
  for (;;) {
    std::string url;
    std::shared_ptr<Connection> probed;
    {
      MutexLock lk(mu_);
      cv_.wait_for(lk, st, s.watchdog_period, [] { return false; });
      if (st.stop_requested()) return;
      if (status_ != RelayStatus::Active || public_url_.empty()) {
        failures = 0;
        continue;
      }
      url = public_url_;
      probed = sock_;
    }
    bool healthy = health_probe(url, s.probe_limit, st);
    if (st.stop_requested()) return;
    if (healthy) {
      failures = 0;
      continue;
    }
    if (++failures >= s.watchdog_failures) {
      failures = 0;
      std::shared_ptr<Connection> current;
      {
        MutexLock g(mu_);
        current = sock_;
      }
      // Only the connection whose URL failed; a link that reconnected in the
      // meantime is left alone.
      if (current && current == probed) current->close();
    }
  }
}

bool health_probe(const std::string& url, std::chrono::milliseconds limit, std::stop_token stop) {
  HttpGetOptions o;
  o.user_agent = "Tavrin-HealthCheck";
  o.follow_redirects = true;
  o.https_only = true;
  o.wait_limit = limit;
  // A trickling answer cannot hold the watchdog for ever.
  o.total_limit = 4 * limit;
  return http_get_status(url, o, std::move(stop)) == 200;
}

}  // namespace tavrin
