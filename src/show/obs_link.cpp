/*
 * Keeps OBS text inputs in step with the show values over one WebSocket connection, all driven by
 * the loop in run(). Each pass copies the configuration, connects, goes through Hello, Identify
 * and Identified, then alternates between sending changed values, sending queued requests and
 * reading what OBS sends back. Other threads meet the worker only through the fields under mu_:
 * configure() raises generation_, which the worker compares with its own copy to notice new
 * settings, and request() fills the queue it empties. A failure inside a connection is thrown as
 * an exception and ends in one catch block, which records the error and waits before the next try.
 */
#include "show/obs_link.h"

#include <algorithm>
#include <chrono>

#include "exports/show_values.h"
#include "platform/socket.h"
#include "util/encoding.h"
#include "ws/ws_codec.h"

namespace tavrin {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kConnectLimit = std::chrono::milliseconds(3000);
constexpr auto kHandshakeLimit = std::chrono::milliseconds(5000);
constexpr auto kSendLimit = std::chrono::milliseconds(2000);
constexpr size_t kMaxFrame = 4 << 20;  // OBS's answers are small; a scene list may be larger
constexpr size_t kMaxRequests = 16;

struct LinkFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One masked client frame (FIN set), as a client must send.
std::string masked_frame(int opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  }
  // A new random key for each frame, sent in clear before the payload; the receiver undoes the XOR
  // with the same four bytes in turn.
  const std::string key = secure_random_bytes(4);
  f += key;
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

bool send_text(TcpConnection& c, const std::string& bytes) { return c.send_all(bytes.data(), bytes.size()); }

void send_json(TcpConnection& c, const json& msg) {
  if (!send_text(c, masked_frame(WS_TEXT, compact(msg)))) throw LinkFailed("envoi vers OBS impossible");
}

// The next text message, within `deadline`; answers pings on the way.
json read_message(TcpConnection& c, SteadyClock::time_point deadline) {
  for (;;) {
    // Bytes already read from the socket sit in pending_input and would not make it readable
    // again, so they are looked at before waiting. Pings and skipped messages do not extend the
    // deadline.
    if (c.pending_input.empty() && !c.wait_readable_until(deadline)) throw LinkFailed("OBS ne répond pas");
    WsReadResult r = ws_recv_frame(c, kMaxFrame);
    if (r.kind != WsReadResult::Frame) throw LinkFailed("connexion à OBS fermée");
    if (r.opcode == WS_PING) {
      (void)send_text(c, masked_frame(WS_PONG, r.payload));
      continue;
    }
    if (r.opcode == WS_CLOSE) {
      // A close frame starts with a two-byte code, high byte first: 0x0F 0xA9 is 15 * 256 + 169 =
      // 4009. The unsigned casts keep a byte above 0x7F from turning negative. A payload too short
      // for a code reports 0.
      int code = r.payload.size() >= 2 ? (static_cast<unsigned char>(r.payload[0]) << 8) | static_cast<unsigned char>(r.payload[1]) : 0;
      if (code == 4009) throw LinkFailed("mot de passe OBS refusé");
      throw LinkFailed("OBS a fermé la connexion (" + std::to_string(code) + ")");
    }
    if (r.opcode != WS_TEXT) continue;
    auto j = parse_json_object(r.payload);
    if (!j) continue;
    return *j;
  }
}

// -1 stands for a missing or non-integer "op" and equals none of the codes compared here, so such
// a message is passed over or refused like an unexpected one.
int op_of(const json& m) {
  auto it = m.find("op");
  return it != m.end() && it->is_number_integer() ? it->get<int>() : -1;
}

}  // namespace

// The order of each concatenation matters, as OBS computes the same string and compares. Only this
// result goes over the connection, not the password.
std::string obs_auth_string(const std::string& password, const std::string& salt, const std::string& challenge) {
  const std::string secret = base64_encode(sha256(password + salt));
  return base64_encode(sha256(secret + challenge));
}

bool parse_ws_url(const std::string& url, std::string& host, int& port, std::string& path) {
  if (url.rfind("ws://", 0) != 0) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string rest = url.substr(5);
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  port = 4455;
  std::string port_text;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port_text = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  // The test on the last character catches "host:", where a colon is there but no digits follow.
  if (!port_text.empty() || authority.back() == ':') {
    // Five digits at most keep std::stoi from overflowing; "99999" passes here and fails the range
    // check below.
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    port = std::stoi(port_text);
    if (port < 1 || port > 65535) return false;
  }
  return true;
}

std::map<std::string, std::string> default_obs_map() {
  std::map<std::string, std::string> m;
  for (const auto& k : show_keys()) m[k] = "Tavrin " + k;
  return m;
}

void ObsLink::configure(Config cfg) {
  {
    MutexLock g(mu_);
    cfg_ = std::move(cfg);
    // Raised in the same locked step as the new configuration, so a worker that sees the new
    // number also reads the new settings. Requests queued for the former connection are dropped.
    ++generation_;
    requests_.clear();
  }
  cv_.notify_all();
}

json ObsLink::settings_json() const {
  MutexLock g(mu_);
  json map = json::object();
  // Lists every show key, with "" for one that has no input, so the page can offer them all.
  for (const auto& k : show_keys()) {
    auto it = cfg_.map.find(k);
    map[k] = it == cfg_.map.end() ? "" : it->second;
  }
  return json{{"url", cfg_.url}, {"passwordSet", !cfg_.password.empty()}, {"map", std::move(map)}};
}

json ObsLink::status_json() const {
  MutexLock g(mu_);
  const char* text = state_ == "connected" ? "OBS connecté"
                     : state_ == "connecting" ? "Connexion à OBS…"
                     : state_ == "error"      ? "OBS injoignable"
                                              : "OBS non configuré";
  return json{{"state", state_}, {"text", text}, {"error", error_}, {"sent", sent_}};
}

bool ObsLink::configured() const {
  MutexLock g(mu_);
  return !cfg_.url.empty();
}

// True means queued, not delivered. The worker is not woken; it looks at the queue on each pass of
// its connected loop.
bool ObsLink::request(json req) {
  MutexLock g(mu_);
  if (state_ != "connected" || requests_.size() >= kMaxRequests) return false;
  requests_.push_back(std::move(req));
  return true;
}

void ObsLink::set_state(const std::string& state, const std::string& error) {
  MutexLock g(mu_);
  state_ = state;
  // "connecting" leaves the last error in place, so the page still shows why the link failed while
  // it tries again.
  if (state == "connected" || state == "stopped") error_.clear();
  if (!error.empty()) error_ = error;
}

void ObsLink::run(const ShowSource& src, std::stop_token st) {
  auto sub = src.feed->subscribe();
  double pause_s = 0.5;
  // Goes on across reconnections, so a request id is not used twice in one run.
  uint64_t next_id = 1;
  while (!st.stop_requested()) {
    Config cfg;
    uint64_t gen;
    {
      MutexLock lk(mu_);
      // Copied together with its generation under one lock; run() then works on the copy and does
      // not hold mu_ while it talks to OBS.
      cfg = cfg_;
      gen = generation_;
    }
    // Snapshots only while connected: an OBS that is not there costs nothing.
    sub->keep_awake(false);
    sub->listen(false);
    if (cfg.url.empty()) {
      set_state("stopped");
      MutexLock lk(mu_);
      // Waits on the generation, not on a bare wake-up, so a configure() that came after the copy
      // above ends the wait at once.
      cv_.wait(lk, st, [&]() REQUIRES(mu_) { return generation_ != gen; });
      continue;
    }
    std::string host, path;
    int port = 0;
    if (!parse_ws_url(cfg.url, host, port, path)) {
      set_state("error", "adresse OBS invalide (ws://hôte:port)");
      MutexLock lk(mu_);
      // Trying the same bad address again could not succeed, so this waits for a new configuration
      // and not for a pause.
      cv_.wait(lk, st, [&]() REQUIRES(mu_) { return generation_ != gen; });
      continue;
    }
    set_state("connecting");
    std::shared_ptr<TcpConnection> conn;
    try {
      conn = tcp_connect(host, port, kConnectLimit);
      // A stop wakes a read or a send that waits on OBS at once.
      std::stop_callback close_on_stop(st, [c = conn] { c->close(); });
      conn->set_nodelay();
      conn->set_send_timeout(kSendLimit);
      conn->set_recv_timeout(kHandshakeLimit);
      // parse_ws_url() takes the brackets off an IPv6 host and the header needs them back: "::1"
      // with port 4455 becomes "[::1]:4455".
      const std::string host_header = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
      if (!ws_client_handshake(*conn, host_header, path)) throw LinkFailed("OBS a refusé la connexion WebSocket");
      // One deadline covers both the wait for Hello and the wait for Identified.
      const auto deadline = SteadyClock::now() + kHandshakeLimit;
      json hello = read_message(*conn, deadline);
      if (op_of(hello) != 0) throw LinkFailed("OBS n'a pas envoyé Hello");
      // Zero event subscriptions: the link uses no OBS events, so it asks for none.
      json identify = {{"op", 1}, {"d", {{"rpcVersion", 1}, {"eventSubscriptions", 0}}}};
      const json& d = hello["d"];
      // OBS includes this object only when it wants a password; without it Identify goes out with
      // no authentication.
      if (d.is_object() && d.contains("authentication") && d["authentication"].is_object()) {
        const json& a = d["authentication"];
        if (!a.contains("challenge") || !a["challenge"].is_string() || !a.contains("salt") || !a["salt"].is_string())
          throw LinkFailed("Hello d'OBS illisible");
        if (cfg.password.empty()) throw LinkFailed("OBS demande un mot de passe");
        identify["d"]["authentication"] = obs_auth_string(cfg.password, a["salt"].get<std::string>(), a["challenge"].get<std::string>());
      }
      send_json(*conn, identify);
      for (;;) {
        json m = read_message(*conn, deadline);
        if (op_of(m) == 2) break;
      }
      conn->set_recv_timeout(kHandshakeLimit);  // bounds a frame that stops half-way
      set_state("connected");
      sub->keep_awake(true);
      sub->listen(true);
      // Reset only once OBS has accepted the Identify, so a server that accepts connections but
      // refuses the login still meets growing pauses.
      pause_s = 0.5;
      // Belongs to this connection: after a reconnect it is empty and every mapped value is sent
      // again, as OBS may have restarted meanwhile.
      std::map<std::string, std::string> shown;  // input -> text OBS has
      auto send_request = [&](const std::string& type, json data) {
        json msg = {{"op", 6}, {"d", {{"requestType", type}, {"requestId", std::to_string(next_id++)}, {"requestData", std::move(data)}}}};
        send_json(*conn, msg);
        // Taken after the send, so a slow OBS does not hold up the threads that read the status. A
        // send that throws is not counted.
        MutexLock g(mu_);
        ++sent_;
      };
      // A snapshot to start from, so OBS shows the values at once.
      std::optional<SnapshotPtr> snap = std::make_shared<const json>(json::object());
      bool have_real = false;
      while (!st.stop_requested()) {
        {
          MutexLock g(mu_);
          // A new configuration leaves this loop without an error, and the outer loop connects
          // with it straight away.
          if (generation_ != gen) break;
        }
        // Skips the empty starting object, and a wait that brought no snapshot.
        if (snap && *snap && !(*snap)->empty()) {
          have_real = true;
          std::string lang;
          lang = src.language();
          const ShowValues v = show_values(**snap, lang);
          for (const auto& [key, text] : v.items) {
            auto it = cfg.map.find(key);
            if (it == cfg.map.end() || it->second.empty()) continue;
            auto was = shown.find(it->second);
            if (was != shown.end() && was->second == text) continue;
            send_request("SetInputSettings", {{"inputName", it->second}, {"inputSettings", {{"text", text}}}, {"overlay", true}});
            shown[it->second] = text;
          }
        }
        for (;;) {
          json req;
          {
            MutexLock g(mu_);
            if (requests_.empty()) break;
            // Taken out under the lock and sent after its release, since a send may block up to
            // kSendLimit.
            req = std::move(requests_.front());
            requests_.pop_front();
          }
          // An entry without a text "requestType" is dropped silently.
          if (req.contains("requestType") && req["requestType"].is_string())
            send_request(req["requestType"].get<std::string>(), req.value("requestData", json::object()));
        }
        // Answers, pings and a close from OBS, without waiting.
        while (!conn->pending_input.empty() || conn->wait_readable_until(SteadyClock::now() + std::chrono::milliseconds(1))) {
          WsReadResult r = ws_recv_frame(*conn, kMaxFrame);
          if (r.kind != WsReadResult::Frame || r.opcode == WS_CLOSE) throw LinkFailed("connexion à OBS perdue");
          if (r.opcode == WS_PING) (void)send_text(*conn, masked_frame(WS_PONG, r.payload));
          if (r.opcode != WS_TEXT) continue;
          auto m = parse_json_object(r.payload);
          if (!m || op_of(*m) != 7) continue;
          // Indexing a missing key yields null here, so an answer without a status fails the
          // is_object() test and is ignored.
          const json& status = (*m)["d"]["requestStatus"];
          if (status.is_object() && status.value("result", true) == false) {
            MutexLock g(mu_);
            // A refused request only leaves its comment for the operator page; the link stays
            // connected.
            error_ = status.value("comment", std::string("requête refusée par OBS"));
          }
        }
        if (conn->closed()) throw LinkFailed("connexion à OBS perdue");
        // This wait also sets how soon the queue, pings and a new configuration are looked at: 20
        // ms until the first real snapshot, then 100 ms.
        snap = sub->take_for(st, std::chrono::milliseconds(have_real ? 100 : 20));
      }
      conn->close();
    } catch (const std::exception& e) {
      // Still null when the failure came before there was a connection.
      if (conn) conn->close();
      set_state("error", e.what());
      MutexLock lk(mu_);
      // A stop or a new configuration cuts the pause short.
      cv_.wait_for(lk, st, std::chrono::milliseconds(static_cast<int>(pause_s * 1000)), [&]() REQUIRES(mu_) { return generation_ != gen; });
      // Pauses run 0.5, 1, 2, 4, 8, then 10 seconds.
      pause_s = std::min(pause_s * 2, 10.0);
    }
  }
  src.feed->unsubscribe(sub);
}

}  // namespace tavrin
