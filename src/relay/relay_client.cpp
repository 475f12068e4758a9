// The relay link itself: connecting (TLS, the WebSocket handshake, the room's
// keys), the read loop that applies the actions passed down, the reconnect
// pauses, starts and stops, and the status the operator page shows. The log,
// the watchdog and the send worker are in relay_log.cpp, relay_watchdog.cpp
// and relay_send.cpp.
#include "relay/relay_client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/values.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "util/encoding.h"
#include "ws/ws_codec.h"

namespace tavrin {

namespace {

// How long a start waits for a link thread that a stop told to end. A stop
// wakes the thread at once (its read or its pause); only a connect or TLS
// handshake under way runs on, within its own time limit.
constexpr std::chrono::milliseconds kEndGrace{2000};

}  // namespace

RelayClient::RelayClient(RelayEngine engine) : engine_(std::move(engine)) {
  health_ = Worker("relay-health", [this](std::stop_token st) { health_watchdog(st); });
}

RelayClient::~RelayClient() { shutdown(); }

RelayStatus RelayClient::status() const {
  MutexLock g(mu_);
  return status_;
}

std::string RelayClient::error_msg() const {
  MutexLock g(mu_);
  return error_msg_;
}

std::string RelayClient::public_url() const {
  MutexLock g(mu_);
  return public_url_;
}

std::string RelayClient::public_link() const { return link_with_token(public_url(), engine_.control_token()); }

std::string relay_watch_key(const std::string& control_token) {
  return base64url_encode_nopad(sha256("tavrin relay watch key\n" + control_token));
}

std::string relay_keys_message(const std::string& control_token, const std::vector<std::string>& device_digests) {
  std::string m = R"({"action":"relayKeys","keys":[{"role":"watch","digest":")" +
                  hex_lower(sha256(relay_watch_key(control_token))) + R"("})";
  for (const std::string& d : device_digests) m += R"(,{"role":"device","digest":")" + d + R"("})";
  return m + "]}";
}

void RelayClient::send_keys() {
  if (status() != RelayStatus::Active) return;
  send_state(relay_keys_message(engine_.control_token(), device_digests()));
}

std::string link_with_token(const std::string& url, const std::string& token) {
  if (url.empty()) return "";
  return url + (url.find('?') != std::string::npos ? "&" : "?") + "tok=" + token;
}

bool RelayClient::running() const {
  MutexLock g(mu_);
  return is_running_;
}

std::string RelayClient::run_attempt(std::shared_ptr<TlsConnection>& attempt) {
  const Settings& s = engine_.settings;
  {
    MutexLock g(mu_);
    if (!is_running_) return "";
    status_ = RelayStatus::Connecting;
    error_msg_.clear();
    public_url_.clear();
  }
  status_changed();  // the windows see the status change at once
  try {
    if (engine_.vps_host.empty()) return "aucun relais configuré";
    std::string host;
    int port = 443;
    if (!split_host_port(engine_.vps_host, 443, host, port)) return "adresse du relais invalide : " + engine_.vps_host;

    auto tcp = tcp_connect(host, port, s.relay_io_limit);
    attempt = std::make_shared<TlsConnection>(std::move(tcp), host);
    {
      // From here a stop closes this connection too, so it ends at once.
      MutexLock g(mu_);
      if (!is_running_) return "";
      attempt_conn_ = attempt;
    }
    attempt->set_io_limit(s.relay_io_limit);
    attempt->handshake(s.relay_io_limit);
    const std::string path = "/relay/upstream/" + engine_.room_id + "?tok=" + engine_.control_token();
    // Compressed messages are offered; a relay that declines them gets plain frames.
    const WsClientHandshake hs =
        ws_client_handshake_checked(*attempt, relay_host_header(host, port), path, s.relay_max_head, true);
    if (hs.refused) return "handshake refusé par le relais";
    if (!hs.ok) return "handshake du relais invalide : " + hs.error;
    {
      MutexLock g(mu_);
      if (!is_running_) return "";  // completed after a stop: never used, never reported
      sock_ = attempt;
      sock_compressed_ = hs.compressed;
      status_ = RelayStatus::Active;
      public_url_ = "https://" + engine_.vps_host + "/live/" + engine_.room_id;
    }
    pause_s_ = s.relay_pause_initial_s;
    log("Connecté au relais (" + engine_.vps_host + ")");
    try {
      if (engine_.state_text) send_state(engine_.state_text());
      // The watching key, by its digest: the display link works without the control token.
      send_state(relay_keys_message(engine_.control_token(), device_digests()));
    } catch (const std::exception&) {
    }
    status_changed();  // an idle tick loop resumes publishing for the relay
    attempt->set_io_limit(std::chrono::milliseconds(0));

    return relay_receive_loop(
        *attempt, send_lock_, s.relay_max_payload,
        [this](const json& action, const json& msg) {
          if (engine_.apply) engine_.apply(action, msg);
        },
        [this] { return running(); }, hs.compressed);
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? std::string("connexion relais perdue") : text;
  }
}

std::string relay_host_header(const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 443) h += ":" + std::to_string(port);
  return h;
}

std::optional<json> relay_action_message(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  // nullopt for bad UTF-8 or JSON, a non-object, or a message past the bounds of one action
  std::optional<json> msg = parse_action_message(payload);
  if (!msg) return std::nullopt;
  auto it = msg->find("action");
  if (it == msg->end() || !is_true(*it)) return std::nullopt;
  if (it->is_string() && it->get_ref<const json::string_t&>() == "ping") return std::nullopt;
  return msg;
}

std::string relay_fault_text(int code) {
  switch (code) {
    case WS_CLOSE_TOO_BIG: return "trame du relais trop grande";
    case WS_CLOSE_INVALID_DATA: return "texte du relais non UTF-8";
    default: return "trame du relais hors protocole";
  }
}

std::string relay_receive_loop(Connection& c, Mutex& send_lock, size_t max_payload, const RelayActionSink& apply,
                               const std::function<bool()>& keep_going, bool compressed) {
  WsMessageReader reader(c, WsPeer::Server, max_payload);
  reader.allow_compressed(compressed);
  while (keep_going()) {
    WsMessage m = reader.next();
    if (m.kind == WsMessage::Closed) return "connexion relais perdue";
    if (m.kind == WsMessage::Fail) {
      // The relay hears why the link ends before the stream goes.
      MutexLock g(send_lock);
      ws_send_frame_masked(c, WS_CLOSE, ws_close_payload(m.code));
      return relay_fault_text(m.code) + " (" + std::to_string(m.code) + " : " + m.why + ")";
    }
    switch (m.opcode) {
      case WS_CLOSE: {
        // Answered before the stream is dropped, as the closing handshake asks.
        MutexLock g(send_lock);
        ws_send_frame_masked(c, WS_CLOSE, ws_close_reply(m.payload));
        return "relais a fermé la connexion";
      }
      case WS_PING: {
        MutexLock g(send_lock);
        ws_send_frame_masked(c, WS_PONG, m.payload);
        break;
      }
      case WS_TEXT:
      case WS_BINARY:
        // A whole message, its fragments joined. The outcome of an action
        // reaches the relay with the next published snapshot.
        if (auto msg = relay_action_message(m.payload)) {
          try {
            apply((*msg)["action"], *msg);
          } catch (...) {
          }
        }
        break;
      default:
        break;  // pongs
    }
  }
  return "";
}

void RelayClient::connect_and_run(std::stop_token st) {
  const Settings& s = engine_.settings;
  pause_s_ = s.relay_pause_initial_s;
  try {
    while (!st.stop_requested() && running()) {
      std::shared_ptr<TlsConnection> attempt;
      std::string err = run_attempt(attempt);
      // Every failure of an attempt is reported here, and only while the link
      // is still wanted: a stop's "stopped" is final.
      if (!err.empty()) {
        bool report;
        {
          MutexLock g(mu_);
          report = is_running_;
          if (report) {
            status_ = RelayStatus::Error;
            error_msg_ = err;
            public_url_.clear();
          }
        }
        if (report) {
          status_changed();
          log("Déconnecté : " + err);
        }
      }
      if (attempt) attempt->close();
      {
        MutexLock g(mu_);
        sock_.reset();
        sock_compressed_ = false;
        attempt_conn_.reset();
      }
      attempt.reset();

      MutexLock lk(mu_);
      if (!is_running_) break;
      auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(pause_s_));
      cv_.wait_for(lk, st, pause, [this]() REQUIRES(mu_) { return !is_running_; });  // a stop cuts the pause short
      pause_s_ = std::min(pause_s_ * s.relay_pause_factor, s.relay_pause_max_s);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[relay-client] %s\n", e.what());
  }
  {
    MutexLock g(mu_);
    sock_.reset();
    attempt_conn_.reset();
    thread_alive_ = false;
  }
  cv_.notify_all();
}

void RelayClient::start_in_thread() {
  MutexLock c(control_mu_);
  {
    MutexLock lk(mu_);
    if (thread_alive_) {
      if (is_running_) return;
      cv_.wait_for(lk, kEndGrace, [this]() REQUIRES(mu_) { return !thread_alive_; });
      if (thread_alive_) return;  // still finishing a connect: like the earlier start, nothing happens
    }
    is_running_ = true;
    thread_alive_ = true;
  }
  try {
    thread_ = Worker("relay-client", [this](std::stop_token st) { connect_and_run(st); });
  } catch (const std::exception& e) {
    MutexLock g(mu_);
    is_running_ = false;
    thread_alive_ = false;
  }
}

void RelayClient::stop_and_join() {
  MutexLock c(control_mu_);
  std::shared_ptr<Connection> open, setting_up;
  {
    MutexLock g(mu_);
    is_running_ = false;
    status_ = RelayStatus::Stopped;
    public_url_.clear();
    open = std::move(sock_);
    sock_.reset();
    setting_up = attempt_conn_;
  }
  cv_.notify_all();
  status_changed();
  // Shutting the stream down wakes a read blocked on it; the link thread
  // releases the connection.
  if (open) open->close();
  if (setting_up) setting_up->close();
}

void RelayClient::shutdown() {
  stop_and_join();
  health_.stop();
  MutexLock c(control_mu_);
  thread_.stop();
}

json RelayClient::get_status() const {
  RelayStatus st;
  std::string url, err;
  {
    MutexLock g(mu_);
    st = status_;
    url = public_url_;
    err = error_msg_;
  }
  json r = json::object();
  if (st == RelayStatus::Active) {
    r["active"] = true;
    r["pending"] = false;
    r["url"] = url;
    r["error"] = "";
    r["info"] = "\u2713 Relais actif \u2014 " + url;
  } else if (st == RelayStatus::Connecting) {
    r["active"] = false;
    r["pending"] = true;
    r["url"] = "";
    r["error"] = "";
    r["info"] = "\u23F3 Connexion au relais en cours\u2026";
  } else if (st == RelayStatus::Error) {
    r["active"] = false;
    r["pending"] = false;
    r["url"] = "";
    r["error"] = err;
    r["info"] = "";
  } else {
    r["active"] = false;
    r["pending"] = false;
    r["url"] = "";
    r["error"] = "";
    r["info"] = "";
  }
  return r;
}

}  // namespace tavrin
