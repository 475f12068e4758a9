// The relay link: one outbound TLS WebSocket connection to the relay server.
#pragma once

#include <stop_token>
#include <string>

namespace tavrin {

class Service;

class RelayClient {
 public:
  explicit RelayClient(Service& svc) : svc_(svc) {}
  ~RelayClient() { shutdown(); }
  std::string status() const { return "stopped"; }
  std::string public_url() const { return ""; }
  void stop_and_join() {}
  // Stops the link and the watchdog and joins their threads (tests, Service::stop).
  void shutdown() {}

 private:
  Service& svc_;
};

// Body of thread "relay-send".
void relay_send_worker(Service& svc, std::stop_token st);

}  // namespace tavrin
