// The relay link: one outbound TLS WebSocket connection to the relay server,
// through which windows anywhere watch and control the match. It pushes every
// published snapshot up, applies the action messages the relay passes down,
// reconnects with a growing pause, keeps the relay log (an 800-line ring and
// "tavrin_relay.log" in DATADIR, bounded to 1 MiB with one older
// "tavrin_relay.log.1"), and runs the health watchdog that probes the
// room's public URL and cuts a link whose URL does not answer. The link is in
// relay_client.cpp, the log in relay_log.cpp, the watchdog in
// relay_watchdog.cpp, the send worker in relay_send.cpp.
//
// The Service owns exactly one (tunnel_mgr). Its construction starts the
// watchdog thread "relay-health"; start_in_thread() creates the link thread
// "relay-client"; relay_send_worker() is the body of "relay-send".
//
// Thread contract: every public method may be called from any thread. The
// link's fields are read and written under a small mutex of the link's own
// (never held across a network or disk write); starts and stops are serialised
// with each other. A stop is final: once the running flag is cleared, nothing
// reports "connecting", "active" or "error" until the next start. Every frame
// written to the relay connection is written whole under the send lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/snapshot.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "server/settings.h"
#include "util/bounded_queue.h"
#include "util/json_text.h"
#include "util/mutex.h"

namespace tavrin {

class Connection;
class TlsConnection;

// What the link needs of the service, given by whoever makes the link: the
// values it works with, fixed for its life, and what it does with the match
// (apply an action message the relay passed down, the compact snapshot pushed
// first after connecting, the word that its status changed, which the
// snapshot shows).
struct RelayEngine {
  Settings settings;
  std::string vps_host;  // VPS_HOST: "" when no relay is configured
  std::string room_id;   // ROOM_ID
  std::string datadir;   // DATADIR, for the log file
  std::shared_ptr<Clock> clock;
  std::function<std::string()> control_token;  // the access key in force
  std::function<void(const json& action, const json& message)> apply;
  std::function<std::string()> state_text;
  std::function<void()> status_changed;
  // The named devices' key digests (hex), told to the relay with the watch key.
  std::function<std::vector<std::string>()> device_digests;
};

class RelayClient {
 public:
  explicit RelayClient(RelayEngine engine);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Number of lines the in-memory log keeps.
  static constexpr size_t kLogLines = 800;
  // Size at which the log file is moved to "tavrin_relay.log.1" (replacing
  // the older one) and a new file begun.
  static constexpr uint64_t kLogFileLimit = 1 << 20;

  RelayStatus status() const EXCLUDES(mu_);
  std::string error_msg() const;
  // "https://" + VPS_HOST + "/live/" + ROOM_ID while active, else "".
  std::string public_url() const EXCLUDES(mu_);
  // The public URL with the access token (link_with_token), else "".
  std::string public_link() const EXCLUDES(mu_);

  // Starts the link thread unless one is running. A thread that a stop told to
  // end is given a moment to finish, so a start right after a stop works; if it
  // is still busy (a connect within its time limit), the start does nothing.
  void start_in_thread();
  // Clears the running flag, reports "stopped" and "", and closes the open
  // relay connection (and one still being set up), waking a blocked read and a
  // running pause. Does not wait for the link thread; keeps error_msg.
  void stop_and_join();
  // Stops the link and the watchdog and joins their threads. Idempotent.
  void shutdown();

  // Tells the relay the room's keys again (the devices changed), when active.
  void send_keys();

  // Pushes one compact snapshot as a masked text frame when the link is active
  // (compressed when the relay agreed to it and the text is long enough to
  // gain); does nothing otherwise. Failures are silent.
  void send_state(const std::string& data);

  // The status report: active, pending, url, error, info (in this order).
  json get_status() const;

  // Adds one event to the ring and to the log file. The link thread is its
  // only caller in the service.
  void log(const std::string& text);
  // A copy of the ring, oldest first.
  std::vector<std::string> log_lines() const;
  // The log file's path, fixed at the first log line.
  std::optional<std::string> log_path() const;

 private:
  void connect_and_run(std::stop_token st);
  // One connection attempt, up to the end of its receive loop. Returns the
  // failure's text; "" when it ended because of a stop.
  std::string run_attempt(std::shared_ptr<TlsConnection>& attempt);
  void health_watchdog(std::stop_token st);
  bool running() const EXCLUDES(mu_);

  const RelayEngine engine_;
  // The status changed: said to engine_.status_changed.
  std::vector<std::string> device_digests() const {
    return engine_.device_digests ? engine_.device_digests() : std::vector<std::string>{};
  }
  void status_changed() const {
    if (engine_.status_changed) engine_.status_changed();
  }

  // Guards the link's fields below, and is the lock of cv_.
  mutable Mutex mu_;
  std::condition_variable_any cv_;  // pauses, watchdog period, thread end
  RelayStatus status_ GUARDED_BY(mu_) = RelayStatus::Stopped;
  std::string error_msg_ GUARDED_BY(mu_);
  std::string public_url_ GUARDED_BY(mu_);
  std::shared_ptr<Connection> sock_ GUARDED_BY(mu_);          // set once the upgrade succeeded
  bool sock_compressed_ GUARDED_BY(mu_) = false;              // the relay agreed to compressed messages on sock_
  std::shared_ptr<Connection> attempt_conn_ GUARDED_BY(mu_);  // the attempt's connection, for a stop to close
  bool is_running_ GUARDED_BY(mu_) = false;
  bool thread_alive_ GUARDED_BY(mu_) = false;

  double pause_s_ = 0.5;  // the pause before the next attempt (link thread only)

  // Serialises start_in_thread, stop_and_join and shutdown; taken before mu_.
  Mutex control_mu_ ACQUIRED_BEFORE(mu_);
  Worker thread_ GUARDED_BY(control_mu_);  // "relay-client" of the last start
  Worker health_;                          // "relay-health"

  Mutex send_lock_;  // every frame written on the relay connection

  mutable Mutex log_mu_;
  std::deque<std::string> ssh_log_ GUARDED_BY(log_mu_);
  std::optional<std::string> ssh_log_path_ GUARDED_BY(log_mu_);
};

// `url` followed by "?tok=" (or "&tok=") and the token; "" for an empty url.
std::string link_with_token(const std::string& url, const std::string& token);

// The room's watching key, made from the control token: whoever holds it can
// follow the match through the relay but not control it, and cannot work the
// control token out of it. 43 URL-safe characters.
std::string relay_watch_key(const std::string& control_token);
// The message that names the room's further keys to the relay, by their
// SHA-256 digests only: {"action":"relayKeys","keys":[{"role":"watch","digest":HEX}]}.
// The named devices' key digests (hex) follow with the role "device": a
// device link works through the relay, and each of its messages reaches the
// console with its digest as "relayKey".
std::string relay_keys_message(const std::string& control_token,
                               const std::vector<std::string>& device_digests = {});

// The Host header of the upgrade request for the relay at host:port: the
// host, an IPv6 literal in brackets, and ":port" unless the port is 443.
std::string relay_host_header(const std::string& host, int port);

// A text or binary payload from the relay as an action message to apply: a
// JSON object (valid UTF-8) whose "action" is true by the truth rule of
// is_true and not "ping". nullopt
// for anything else, which the link ignores.
std::optional<json> relay_action_message(std::string_view payload);

// The link's receive loop over one connection, while keep_going() holds: a
// ping gets a masked pong with its payload (written under send_lock), an action
// message (fragments joined) goes to apply(action, message), a pong is
// ignored. With `compressed` (the relay agreed to compressed messages), a
// message may come compressed and is inflated within max_payload. A server's
// close is answered with a masked close before the loop ends; a frame against
// the rules (a masked frame, RSV bits other than a compressed message's, a
// reserved opcode, text that is not UTF-8, a message over max_payload, once
// inflated too, compressed data that does not inflate) fails the link with a
// masked close carrying the code. Returns the text that ends the link:
// "connexion relais perdue" (stream ended or failed), "relais a fermé la
// connexion" (close frame), relay_fault_text(code) followed by the code and
// the rule in parentheses; "" when keep_going() turned false.
std::string relay_fault_text(int close_code);
using RelayActionSink = std::function<void(const json& action, const json& message)>;
std::string relay_receive_loop(Connection& c, Mutex& send_lock, size_t max_payload, const RelayActionSink& apply,
                               const std::function<bool()>& keep_going, bool compressed = false);

// Body of thread "relay-send": every payload of relay_q goes to the link's
// send_state.
void relay_send_worker(BoundedQueue<std::shared_ptr<const std::string>>& relay_q, RelayClient& link,
                       std::stop_token st);

// One HTTPS GET of the health probe: true when the final answer is 200.
// Redirects are followed (HTTPS only), each network wait is limited to
// `limit`, the certificate is verified (against SSL_CERT_FILE when set), and
// `stop` aborts a probe in progress.
bool health_probe(const std::string& url, std::chrono::milliseconds limit, std::stop_token stop);

}  // namespace tavrin
