// OSC in and out: the control surfaces that speak OSC 1.0 over UDP (show
// control desks, TouchOSC, QLab, Companion's generic OSC).
//
// Off until the operator turns it on. In: the worker "osc-in" listens on the
// chosen UDP port (default 8000), on the loopback address alone unless the
// operator lists LAN hosts that may send (OSC has no authentication of its
// own: a datagram from any other address is dropped and counted). Each
// message carries a control key as its first argument (a text that does not
// begin with "{"), unless the operator has said the listed hosts need none.
//   /tavrin/<action> '<JSON object of parameters>'   any action of the vocabulary
//   /tavrin/<button...> [number]                      a button (control_road.h)
// Out: the worker "osc-out" sends, to each host:port the operator adds, the
// values below when they change, at most 10 messages a second per address
// and target (a change within the window goes out at its end):
//   /tavrin/clock "MM:SS"   /tavrin/phase s   /tavrin/round i   /tavrin/rounds i
//   /tavrin/name/<A|B> s    /tavrin/score/<A|B>/<pts|warn|pen> i
//   /tavrin/timer/<A|B|N> "MM:SS"   /tavrin/last10 i   /tavrin/result s   /tavrin/bout i
// A target that was just added gets every value at once. Sends never wait: a
// dead target costs a datagram and holds up nothing.
//
// The settings live in the preferences under "osc"; TAVRIN_OSC_PORT (which
// turns OSC on for the run) and TAVRIN_OSC_FEEDBACK=host:port[,host:port]
// set them at start for the run, without changing what is saved.
// Any thread may call the public methods.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/thread.h"
#include "server/service.h"
#include "util/json_text.h"
#include "util/osc.h"

namespace tavrin {

inline constexpr int kOscDefaultPort = 8000;
inline constexpr size_t kOscMaxHosts = 16;
inline constexpr size_t kOscMaxTargets = 8;
inline constexpr std::chrono::milliseconds kOscFeedbackGap{100};  // 10 a second per address

struct OscTarget {
  std::string host;
  int port = 0;
  std::string text() const;  // "host:port", "[v6]:port"
  bool operator==(const OscTarget&) const = default;
};

struct OscConfig {
  bool enabled = false;
  int port = kOscDefaultPort;
  std::vector<std::string> allow;     // LAN hosts that may send (IP literals); loopback always may
  bool keyRequired = true;            // false: the listed hosts and loopback send without a key
  std::vector<OscTarget> feedback;
  bool operator==(const OscConfig&) const = default;
};

// {"enabled","port","allow","keyRequired","feedback":["host:port"...]}
json osc_config_json(const OscConfig& c);
// The settings from that form, starting from `base` for what it leaves out;
// "" or the reason it is refused (a port outside 1..65535, a host that is not
// an IP literal, a target that is not host:port, too many).
std::string osc_config_from_json(const json& in, OscConfig& out);

// The feedback of one snapshot: each address with its one argument, in the
// order above. `lang` for the result's text ("fr" or "en").
std::vector<std::pair<std::string, json>> osc_feedback(const json& snap, const std::string& lang);

// What one received message asks: the key it carries ("" for none) and the
// action message, or nullopt when its address is not one of ours.
struct OscRequest {
  std::string key;
  std::optional<json> message;
};
OscRequest osc_request(const OscMessage& m);

// Which addresses were sent and when, per target: a value goes out when it
// differs from the last one sent there and the last send to that address is
// kOscFeedbackGap old; otherwise it waits for the gap's end.
class OscThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // The messages due now for one target, given the current values; notes them as sent.
  std::vector<std::pair<std::string, json>> due(const std::string& target,
                                                const std::vector<std::pair<std::string, json>>& values,
                                                Clock::time_point now);
  // The soonest time a held-back value becomes due; nullopt when none waits.
  std::optional<Clock::time_point> next_due() const { return next_due_; }
  void forget(const std::string& target) { sent_.erase(target); }

 private:
  struct Sent {
    json value;
    Clock::time_point at;
  };
  std::map<std::string, std::map<std::string, Sent>> sent_;
  std::optional<Clock::time_point> next_due_;
};

class OscLink {
 public:
  // getenv_fn: the environment (nullptr: the process's). Reads the saved
  // settings from PREFS (the caller holds no lock).
  OscLink(Service& svc, const char* (*getenv_fn)(const char*) = nullptr);
  ~OscLink();
  OscLink(const OscLink&) = delete;
  OscLink& operator=(const OscLink&) = delete;

  void start();
  void stop();

  // GET "/api/osc": the settings, the listening state ("off", "listening",
  // "error"), the bound port, the error, and the counters.
  json status_json() const;
  // POST "/api/osc": new settings, saved with the preferences; "" or the reason refused.
  std::string configure(const json& body);
  OscConfig config() const;

 private:
  void receive_loop(std::stop_token st);
  void feedback_loop(std::stop_token st);
  void handle(const std::string& bytes, const std::string& peer);
  bool host_allowed(const std::string& peer) const;

  Service& svc_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  OscConfig cfg_;          // what runs (saved settings with the run's overrides)
  uint64_t generation_ = 0;
  std::string state_ = "off", error_;
  int bound_port_ = 0;
  uint64_t received_ = 0, applied_ = 0, refused_host_ = 0, refused_key_ = 0, malformed_ = 0, sent_ = 0;
  std::string last_refused_;
  std::vector<Worker> workers_;
};

}  // namespace tavrin
