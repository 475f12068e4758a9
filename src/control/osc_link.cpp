/*
 * Receives control messages as OSC over UDP and sends match values back to a list of targets. One
 * thread runs receive_loop, which hands each datagram to handle; that checks host and key, builds
 * a message with osc_request and applies it with apply_control. The other runs feedback_loop,
 * which turns snapshots into addressed values with osc_feedback and sends what OscThrottle lets
 * through. Both threads and the callers of configure and status_json share settings, counters and
 * socket state under mu_. A new configuration raises generation_, which makes receive_loop set up
 * its socket again.
 */
#include "control/osc_link.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "control/control_road.h"
#include "match/card_store.h"
#include "match/engine.h"
#include "exports/show_values.h"
#include "platform/host_port.h"
#include "platform/socket.h"
#include "platform/udp.h"

namespace tavrin {

namespace {

const char* process_getenv(const char* name) { return std::getenv(name); }

bool ipv4_literal(const std::string& s) {
  int parts = 0;
  size_t i = 0;
  // The bound includes the end of the string, so a trailing dot yields one more, empty part:
  // "10.0.0." reaches i = 7 with j = 7 and is refused.
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string::npos) j = s.size();
    if (j == i || j - i > 3) return false;
    int v = 0;
    for (size_t k = i; k < j; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

bool ipv6_literal(const std::string& s) {
  if (s.size() < 2 || s.size() > 45 || s.find(':') == std::string::npos) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  return true;
}


// A host name or literal for a feedback target: letters, digits, '.', '-', ':'.
bool target_host(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') return false;
  return true;
}

std::optional<OscTarget> parse_target(const std::string& text) {
  OscTarget t;
  if (text.find(':') == std::string::npos) return std::nullopt;  // the port is never implied
  if (!split_host_port(text, 0, t.host, t.port) || !target_host(t.host)) return std::nullopt;
  return t;
}

// Follows the keys down through nested objects and gives null as soon as one is missing or its
// parent is no object. The pointer refers into j and is valid only as long as j is.
const json* at(const json& j, std::initializer_list<const char*> path) {
  const json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A missing field, or one that is no integer, reads as 0, so its feedback address still carries a
// number. text_at does the same with an empty text.
json int_at(const json& snap, std::initializer_list<const char*> path) {
  const json* v = at(snap, path);
  return v && v->is_number_integer() ? *v : json(0);
}

json text_at(const json& snap, std::initializer_list<const char*> path) {
  const json* v = at(snap, path);
  return v && v->is_string() ? *v : json("");
}

}  // namespace

// An IPv6 host is put in brackets to keep its colons apart from the port: host "::1" with port
// 9000 gives "[::1]:9000". The same text identifies the target in OscThrottle.
std::string OscTarget::text() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

json osc_config_json(const OscConfig& c) {
  json fb = json::array();
  for (const auto& t : c.feedback) fb.push_back(t.text());
  return json{{"enabled", c.enabled}, {"port", c.port}, {"allow", c.allow}, {"keyRequired", c.keyRequired},
              {"feedback", std::move(fb)}};
}

// Merges in into out: a field that is absent keeps its present value. The work is done on a copy,
// so an error, returned as text, leaves out untouched; an empty text means success.
std::string osc_config_from_json(const json& in, OscConfig& out) {
  if (!in.is_object()) return "settings must be an object";
  OscConfig c = out;
  if (auto it = in.find("enabled"); it != in.end()) {
    if (!it->is_boolean()) return "enabled must be true or false";
    c.enabled = it->get<bool>();
  }
  if (auto it = in.find("port"); it != in.end()) {
    // The range is checked on the 64-bit value before it is narrowed to int, so a huge number
    // cannot wrap into a valid port.
    if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 65535) return "port must be 1 to 65535";
    c.port = it->get<int>();
  }
  if (auto it = in.find("keyRequired"); it != in.end()) {
    if (!it->is_boolean()) return "keyRequired must be true or false";
    c.keyRequired = it->get<bool>();
  }
  if (auto it = in.find("allow"); it != in.end()) {
    if (!it->is_array() || it->size() > kOscMaxHosts) return "allow: at most 16 hosts";
    // A list that is given replaces the old one as a whole, and an empty array clears it.
    c.allow.clear();
    for (const auto& h : *it) {
      if (!h.is_string() || !(ipv4_literal(h.get<std::string>()) || ipv6_literal(h.get<std::string>())))
        return "allow: each host is an IP address";
      c.allow.push_back(h.get<std::string>());
    }
  }
  if (auto it = in.find("feedback"); it != in.end()) {
    if (!it->is_array() || it->size() > kOscMaxTargets) return "feedback: at most 8 targets";
    c.feedback.clear();
    for (const auto& t : *it) {
      auto target = t.is_string() ? parse_target(t.get<std::string>()) : std::nullopt;
      if (!target) return "feedback: each target is host:port";
      c.feedback.push_back(*target);
    }
  }
  out = std::move(c);
  return "";
}

// Builds the complete list of values on every call; choosing the changed ones is left to
// OscThrottle.
std::vector<std::pair<std::string, json>> osc_feedback(const json& snap, const std::string& lang) {
  std::vector<std::pair<std::string, json>> v;
  v.emplace_back("/tavrin/clock", text_at(snap, {"display"}));
  v.emplace_back("/tavrin/phase", text_at(snap, {"phase"}));
  v.emplace_back("/tavrin/round", int_at(snap, {"currentRound"}));
  v.emplace_back("/tavrin/rounds", int_at(snap, {"totalRounds"}));
  for (const char* side : {"A", "B"}) v.emplace_back(std::string("/tavrin/name/") + side, text_at(snap, {"coins", side, "name"}));
  for (const char* side : {"A", "B"})
    for (const char* f : {"pts", "warn", "pen"})
      v.emplace_back(std::string("/tavrin/score/") + side + "/" + f, int_at(snap, {"coins", side, f}));
  const json* timers = at(snap, {"bout", "timers"});
  const char* ids[] = {"A", "B", "N"};
  for (size_t i = 0; i < 3; ++i) {
    json shown = "";
    // Timers are matched by position: entries 0, 1 and 2 of the snapshot go out as A, B and N. A
    // missing entry shows an empty text.
    if (timers && timers->is_array() && timers->size() > i) shown = text_at((*timers)[i], {"display"});
    v.emplace_back(std::string("/tavrin/timer/") + ids[i], shown);
  }
  const json left = int_at(snap, {"timeLeftMs"});
  // Exactly 10000 ms left in the running phase gives 1, and 10001 gives 0. A time left that is
  // missing reads as 0 and so also counts as the last ten seconds while running.
  const bool last10 = text_at(snap, {"phase"}) == "running" && left.get<int64_t>() <= 10000;
  v.emplace_back("/tavrin/last10", last10 ? 1 : 0);
  v.emplace_back("/tavrin/result", show_values(snap, lang).get("result"));
  v.emplace_back("/tavrin/bout", int_at(snap, {"bout", "number"}));
  return v;
}

OscRequest osc_request(const OscMessage& m) {
  OscRequest r;
  static constexpr std::string_view kPrefix = "/tavrin/";
  if (m.address.rfind(kPrefix, 0) != 0) return r;
  std::vector<json> args = m.args;
  // A leading text that does not start with "{" is the key; one that does is the JSON of an
  // action. The key is taken out so that the value moves to the front: "/tavrin/score/A/pts" with
  // a key and 1 ends up with 1 as args[0].
  if (!args.empty() && args[0].is_string() && args[0].get_ref<const std::string&>().rfind('{', 0) != 0) {
    r.key = args[0].get<std::string>();
    args.erase(args.begin());
  }
  const std::vector<std::string> segs = split_path(std::string_view(m.address).substr(kPrefix.size() - 1));
  // A single segment that names an action takes its fields from a JSON text argument. With any
  // other first argument the message stays empty, which handle counts as malformed.
  if (segs.size() == 1 && action_name(json(segs[0]))) {
    json msg = json::object();
    if (!args.empty()) {
      if (!args[0].is_string()) return r;
      auto params = parse_json_object(args[0].get_ref<const std::string&>());
      if (!params) return r;
      msg = std::move(*params);
    }
    msg["action"] = segs[0];
    r.message = std::move(msg);
    return r;
  }
  r.message = button_message(segs, args.empty() ? nullptr : &args[0]);
  return r;
}

std::vector<std::pair<std::string, json>> OscThrottle::due(const std::string& target,
                                                           const std::vector<std::pair<std::string, json>>& values,
                                                           Clock::time_point now) {
  std::vector<std::pair<std::string, json>> out;
  auto& sent = sent_[target];
  // Belongs to this call alone, so the caller has to read next_due() after each target, before the
  // next call resets it.
  next_due_.reset();
  for (const auto& [address, value] : values) {
    auto it = sent.find(address);
    // A value that changes and returns to the one last sent within the gap is not sent at all.
    if (it != sent.end() && it->second.value == value) continue;
    // A change that comes too soon is held back, not queued. The caller asks again at the time in
    // next_due_ with the values of that moment, so the steps in between are skipped.
    if (it != sent.end() && now - it->second.at < kOscFeedbackGap) {
      const auto when = it->second.at + kOscFeedbackGap;
      if (!next_due_ || when < *next_due_) next_due_ = when;
      continue;
    }
    sent[address] = Sent{value, now};
    out.emplace_back(address, value);
  }
  return out;
}

OscLink::OscLink(Service& svc, const char* (*getenv_fn)(const char*)) : svc_(svc) {
  if (!getenv_fn) getenv_fn = process_getenv;
  {
    MutexLock g(svc.PREFS_LOCK);
    if (auto it = svc.PREFS.find("osc"); it != svc.PREFS.end()) {
      if (std::string err = osc_config_from_json(*it, cfg_); !err.empty())
        std::fprintf(stderr, "[Tavrin] réglages OSC ignorés : %s\n", err.c_str());
    }
  }
  // The environment is read after the saved settings and wins over them: a valid port also
  // switches OSC on. The whole text must be a number, so "9000x" is reported and ignored.
  if (const char* p = getenv_fn("TAVRIN_OSC_PORT"); p && *p) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (*end == '\0' && v >= 1 && v <= 65535) {
      cfg_.enabled = true;
      cfg_.port = static_cast<int>(v);
    } else {
      std::fprintf(stderr, "[Tavrin] TAVRIN_OSC_PORT ignoré : %s\n", p);
    }
  }
  if (const char* f = getenv_fn("TAVRIN_OSC_FEEDBACK"); f && *f) {
    std::string all = f;
    size_t i = 0;
    while (i <= all.size()) {
      size_t j = all.find(',', i);
      if (j == std::string::npos) j = all.size();
      const std::string one = all.substr(i, j - i);
      // These targets are added to the saved ones. A duplicate is passed over silently, while a
      // valid target beyond the limit is reported like a malformed one.
      if (auto t = parse_target(one); t && cfg_.feedback.size() < kOscMaxTargets) {
        if (std::find(cfg_.feedback.begin(), cfg_.feedback.end(), *t) == cfg_.feedback.end()) cfg_.feedback.push_back(*t);
      } else if (!one.empty()) {
        std::fprintf(stderr, "[Tavrin] TAVRIN_OSC_FEEDBACK ignoré : %s\n", one.c_str());
      }
      i = j + 1;
    }
  }
}

OscLink::~OscLink() { stop(); }

void OscLink::start() {
  workers_.emplace_back("osc-in", [this](std::stop_token st) { receive_loop(st); });
  workers_.emplace_back("osc-out", [this](std::stop_token st) { feedback_loop(st); });
}

void OscLink::stop() {
  // Both threads are asked to stop before either is waited for, so they wind down together. mu_
  // must not be held here, since both loops take it.
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  workers_.clear();
}

OscConfig OscLink::config() const {
  std::lock_guard<std::mutex> g(mu_);
  return cfg_;
}

json OscLink::status_json() const {
  // One lock covers settings, socket state and counters, so the report shows them all at the same
  // moment.
  std::lock_guard<std::mutex> g(mu_);
  json j = osc_config_json(cfg_);
  j["state"] = state_;
  j["boundPort"] = bound_port_;
  j["error"] = error_;
  j["received"] = received_;
  j["applied"] = applied_;
  j["refusedHost"] = refused_host_;
  j["refusedKey"] = refused_key_;
  j["malformed"] = malformed_;
  j["lastRefused"] = last_refused_;
  j["sent"] = sent_;
  return j;
}

std::string OscLink::configure(const json& body) {
  OscConfig next;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The body is checked against a copy of the current settings, so a refused body changes
    // neither PREFS nor cfg_. PREFS_LOCK and mu_ are taken one after the other, never together.
    next = cfg_;
  }
  if (std::string err = osc_config_from_json(body, next); !err.empty()) return err;
  {
    MutexLock p(svc_.PREFS_LOCK);
    svc_.PREFS["osc"] = osc_config_json(next);
  }
  if (svc_.card_store) svc_.card_store->save_prefs();  // written by the card store's writer, tried again while it fails
  {
    std::lock_guard<std::mutex> g(mu_);
    cfg_ = std::move(next);
    // Tells receive_loop to open the socket again. It changes under the same lock as cfg_, so the
    // loop reads both as a matching pair.
    ++generation_;
  }
  cv_.notify_all();
  return "";
}

bool OscLink::host_allowed(const std::string& peer) const {
  if (is_loopback_peer(peer)) return true;  // this machine: 127.0.0.1, ::1
  std::string bare = peer.rfind("::ffff:", 0) == 0 ? peer.substr(7) : peer;
  return std::find(cfg_.allow.begin(), cfg_.allow.end(), bare) != cfg_.allow.end();
}

// The host is checked before the bytes are decoded. received_ counts datagrams, while applied_ and
// refused_key_ count the messages inside them. mu_ is released before decoding and applying, so
// status_json does not wait for an action to finish.
void OscLink::handle(const std::string& bytes, const std::string& peer) {
  bool key_required;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++received_;
    if (!host_allowed(peer)) {
      ++refused_host_;
      last_refused_ = peer;
      return;
    }
    key_required = cfg_.keyRequired;
  }
  auto messages = bytes.size() > kOscMaxDatagram ? std::nullopt : osc_decode(bytes);
  if (!messages) {
    std::lock_guard<std::mutex> g(mu_);
    ++malformed_;
    return;
  }
  for (const OscMessage& m : *messages) {
    OscRequest r = osc_request(m);
    std::optional<ControlDevice> device;
    if (!r.key.empty()) device = control_device(svc_, r.key);
    // A key that is sent must be valid even when none is required. Each message of a datagram is
    // checked on its own, and a refused one does not stop those after it.
    if ((!r.key.empty() || key_required) && !device) {
      std::lock_guard<std::mutex> g(mu_);
      ++refused_key_;
      last_refused_ = peer;
      continue;
    }
    ActionOrigin from;
    if (device) {
      from = control_origin(*device);
    } else {
      from.road = ActionOrigin::Road::Control;  // a listed host that sends no key: the operator's choice
      from.device = "osc";
    }
    if (r.message && apply_control(svc_, *r.message, from)) {
      std::lock_guard<std::mutex> g(mu_);
      ++applied_;
    } else {
      std::lock_guard<std::mutex> g(mu_);
      ++malformed_;
    }
  }
}

void OscLink::receive_loop(std::stop_token st) {
  std::unique_ptr<UdpReceiver> sock;
  // A value generation_ does not reach in practice, so the first pass sets up the socket.
  uint64_t seen = ~uint64_t{0};
  std::string bytes, peer;
  while (!st.stop_requested()) {
    OscConfig cfg;
    uint64_t gen;
    {
      std::lock_guard<std::mutex> g(mu_);
      cfg = cfg_;
      gen = generation_;
    }
    if (gen != seen) {
      seen = gen;
      // The old socket is closed before the new one is bound, since it may still hold the very
      // port that is wanted.
      sock.reset();
      std::string err;
      if (cfg.enabled) {
        // Loopback alone until a LAN host is listed: nothing else can even reach the port.
        sock = UdpReceiver::bind(cfg.allow.empty() ? "127.0.0.1" : "0.0.0.0", cfg.port, err);
      }
      std::lock_guard<std::mutex> g(mu_);
      state_ = !cfg.enabled ? "off" : sock ? "listening" : "error";
      error_ = cfg.enabled && !sock ? "UDP " + std::to_string(cfg.port) + " : " + err : "";
      bound_port_ = sock ? sock->port() : 0;
    }
    if (!sock) {
      std::unique_lock<std::mutex> lk(mu_);
      // A port that could not be had is tried again every few seconds.
      cv_.wait_for(lk, st, std::chrono::seconds(3), [&] { return generation_ != seen; });
      // Makes the next pass try the port again after a failure. When OSC is off, seen stays as it
      // is and the loop just waits for a new configuration.
      if (cfg.enabled && generation_ == seen) seen = ~uint64_t{0};
      continue;
    }
    // The short timeout limits how late a stop or new settings are noticed, because cv_ does not
    // wake a thread waiting on the socket.
    if (sock->receive(bytes, peer, kOscMaxDatagram, std::chrono::milliseconds(200))) {
      try {
        handle(bytes, peer);
      } catch (...) {
        // A message that fails is dropped; the next one is read.
      }
    }
  }
}

void OscLink::feedback_loop(std::stop_token st) {
  auto sub = svc_.feed.show_feed.subscribe();
  OscThrottle throttle;
  std::vector<OscTarget> targets;
  SnapshotPtr last;
  std::vector<std::pair<std::string, json>> values;
  std::optional<OscThrottle::Clock::time_point> pending;  // the soonest held-back value
  while (!st.stop_requested()) {
    OscConfig cfg = config();
    const bool on = cfg.enabled && !cfg.feedback.empty();
    sub->keep_awake(on);
    sub->listen(on);
    if (cfg.feedback != targets) {
      // Forgetting a removed target means that it gets every value again if it is added back
      // later.
      for (const auto& t : targets)
        if (std::find(cfg.feedback.begin(), cfg.feedback.end(), t) == cfg.feedback.end()) throttle.forget(t.text());
      targets = cfg.feedback;
      if (on && !last) last = std::make_shared<const json>(snapshot(svc_));  // a new target hears every value now
    }
    auto wait = std::chrono::milliseconds(500);
    if (pending) {
      // The lower bound keeps the wait positive when the time has passed or rounds down: 0.4 ms
      // left would be cast to 0.
      wait = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         *pending - OscThrottle::Clock::now()));
    }
    // On a timeout last stays as it was, so held-back values can go out without a new snapshot.
    if (auto snap = sub->take_for(st, wait); snap && *snap) last = *snap;
    if (!on || !last) continue;
    try {
      std::string lang;
      {
        MutexLock g(svc_.PREFS_LOCK);
        lang = show_language(svc_.PREFS);
      }
      values = osc_feedback(*last, lang);
      const auto now = OscThrottle::Clock::now();
      // Counted locally and added to sent_ at the end, so mu_ is not held while datagrams are
      // sent.
      uint64_t sent = 0;
      std::optional<OscThrottle::Clock::time_point> soonest;
      for (const auto& t : targets) {
        for (const auto& [address, value] : throttle.due(t.text(), values, now)) {
          if (udp_send(t.host, t.port, osc_encode(address, {value})).empty()) ++sent;
        }
        // Keeps the earliest time over all targets, since throttle only remembers that of its
        // latest call.
        if (auto d = throttle.next_due(); d && (!soonest || *d < *soonest)) soonest = d;
      }
      pending = soonest;
      std::lock_guard<std::mutex> g(mu_);
      sent_ += sent;
    } catch (...) {
    }
  }
  svc_.feed.show_feed.unsubscribe(sub);
}

}  // namespace tavrin
