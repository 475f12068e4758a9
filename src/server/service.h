// The Service: every process-wide value and shared object of the timekeeping
// service, created in one fixed order by its constructor and the assembly it
// is given (the service initialisation), and the workers and listeners that
// run_server() starts.
//
// The program has exactly one Service; tests make as many as they like, each
// with its own data folder and an ephemeral port. Values in CAPITALS never
// change after construction (PORT, when 0 was asked for, takes the bound port
// in run_server() before any worker starts) and are read by every thread
// without a lock. EXPORT_DIR is replaced as one whole value
// (export_dir()/replace_export_dir()).
// Lock order: the match's LOCK (inside Match) before ws_lock (inside
// WsRegistry); PREFS_LOCK is never taken under LOCK, and no code takes LOCK
// while holding PREFS_LOCK or ws_lock.
//
// This folder depends on nothing above it. The parts that live above it (the
// card writer, the relay link, the show integrations, the workers, the
// request handler) are made by the assembly the constructor calls
// (app/service_assembly.h, the one place that knows every part), and started
// and stopped through the ServiceParts it returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "devices/device_store.h"
#include "engine/match_state.h"
#include "platform/clock.h"
#include "platform/folder_picker.h"
#include "platform/thread.h"
#include "server/settings.h"
#include "server/snapshot_feed.h"
#include "util/json_text.h"
#include "util/mutex.h"
#include "ws/ws_registry.h"

namespace tavrin {

class WsRegistry;
class CardStore;
class Match;
class RelayClient;
class ShowHub;
class OscLink;
class Listener;
class TcpConnection;

// Start-up failed: the message names the folder or address and the system's error.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where the service lives, derived from the executable's place and the environment.
struct ServicePaths {
  bool packaged = false;
  std::string BASE;     // folder with the two pages and "assets"
  std::string RUNDIR;   // packaged: the executable's folder; development: BASE + "/.."
  std::string DATADIR;  // preferences, relay log, default exports
};

// Pure: executable path plus environment lookups (nullptr when unset).
// Development mode when "<exe dir>/resources/minuteur_combat.html" exists;
// packaged mode otherwise, with BASE "<exe dir>/../share/tavrin".
ServicePaths resolve_paths(const std::string& exe_path, const char* (*getenv_fn)(const char*));

struct ServiceOptions {
  ServicePaths paths;
  int port = 8765;  // 0 picks a free port (tests)
  std::string vps_host;
  // Behind a reverse proxy: the host (and port) the service is reached at
  // there, and whether the proxy's forwarded client addresses are believed.
  std::string public_host;
  bool trust_proxy = false;
  Settings settings;
  std::shared_ptr<Clock> clock;  // defaults to the system clock
};

// Options for the real program: paths from the executable, TAVRIN_PORT,
// TAVRIN_DATA_DIR, TAVRIN_RELAY_HOST, TAVRIN_PUBLIC_HOST and
// TAVRIN_TRUSTED_PROXY from the environment.
ServiceOptions options_from_environment(const std::string& exe_path);

// A public host setting: a host name, an IPv4 address or a bracketed IPv6
// literal, with an optional ":port"; no scheme, path or user part.
bool valid_public_host(std::string_view host);

class Service;

// What the assembly made above this folder, as the Service drives it.
class ServiceParts {
 public:
  virtual ~ServiceParts() = default;
  // Starts the workers and the show integrations: the IPv4 listener is open
  // (PORT is final), the IPv6 one not yet.
  virtual void start(Service& svc) = 0;
  // One accepted connection's thread body: the request handler.
  virtual void serve_connection(Service& svc, std::shared_ptr<TcpConnection> conn) = 0;
  // Before the listeners close: every page session hears that the service
  // goes away.
  virtual void close_sessions(Service& svc) = 0;
  // After the listeners and connections are closed: ends the relay link, the
  // show integrations and the workers, and joins them.
  virtual void stop(Service& svc) = 0;
};

class Service {
 public:
  // Makes the parts above server/ in their order, from the values the
  // constructor has set (steps 7 to 12 of the initialisation).
  using Assembly = std::unique_ptr<ServiceParts> (*)(Service& svc);

  // The service initialisation: the folders, the access key, the room and
  // the preferences, then `assemble` (app/service_assembly.h) for the rest.
  // Throws StartupError.
  Service(ServiceOptions opts, Assembly assemble);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the IPv4 listener (PORT becomes the bound port), starts the five
  // workers, then opens the IPv6 listener (a failure only prints a line) and
  // its serve loop. Throws StartupError, starting nothing, when IPv4 cannot be
  // bound.
  void run_server();
  // The IPv4 serve loop; blocks until stop().
  void serve_ipv4();
  // Runs serve_ipv4() on a background thread owned by the Service.
  void serve_ipv4_in_background();
  // Stops everything this Service started and joins it. Idempotent. The
  // running program never calls it; tests always do.
  void stop();

  // Process-wide values.
  std::string BASE, RUNDIR, DATADIR, CONFIG_PATH;
  int PORT = 8765;
  std::string ROOM_ID, VPS_HOST;
  // The public host behind a reverse proxy ("" when none), and whether that
  // proxy's forwarded client addresses are trusted.
  std::string PUBLIC_HOST;
  bool TRUST_PROXY = false;

  // The access key that devices other than the operator's machine present
  // (CONTROL_TOKEN). Kept in the data folder (kAccessKeyFile, readable by the
  // user alone) so phones come back by themselves after a restart; replaced
  // as one whole value by renew_control_token(), which every page reached
  // with the old key outlives only until it is logged out. Any thread.
  std::string control_token() const;
  // A new key, written to the data folder first: "" when it was written and
  // taken, else the system's text (the old key stays).
  std::string renew_control_token();
  std::string access_key_path() const { return DATADIR + "/" + kAccessKeyFile; }
  static constexpr const char* kAccessKeyFile = "tavrin_access.json";
  Settings settings;
  std::shared_ptr<Clock> clock;

  std::string export_dir() const;
  void replace_export_dir(std::string dir);
  static std::string default_export_dir(const std::string& datadir) { return datadir + "/exports"; }

  // The match state and its re-entrant lock, owned by the match
  // (server/match.h).
  std::unique_ptr<Match> match;

  // Preferences and their plain lock.
  Mutex PREFS_LOCK;
  json PREFS GUARDED_BY(PREFS_LOCK);

  // WebSocket registries with ws_lock inside.
  std::unique_ptr<WsRegistry> ws;

  // What the tick loop publishes and every consumer takes (the three queues,
  // the show integrations' fan-out, the event streams' feeds), and the tick
  // loop's wake-up (server/snapshot_feed.h).
  SnapshotFeed feed;

  // The parts above this folder, made by the assembly. Each is owned by this
  // Service alone; a shared_ptr because its deleter comes from its maker, where
  // the type is complete (this folder only names it).
  // The card's files (queue, recovery, bout records) and their writer,
  // thread "card-store" (match/card_store.h).
  std::shared_ptr<CardStore> card_store;

  // The show integrations: the OBS link, the vMix push, the automations.
  std::shared_ptr<ShowHub> show;

  // OSC in and out for the control surfaces (control/osc_link.h).
  std::shared_ptr<OscLink> osc;

  // The single relay link; its construction starts the watchdog thread.
  std::shared_ptr<RelayClient> tunnel_mgr;

  // Folder dialogs of "/api/export/browse": the picker in use (tests put a
  // fake one here) and the threads of the dialogs still open.
  FolderDialogs folder_dialogs;

  // The named devices (judges' phones, scorers, viewers, control surfaces):
  // their keys and roles, kept in DATADIR ("tavrin_devices.json"). Made in
  // the service initialisation; thread-safe.
  std::unique_ptr<DeviceStore> devices;

  // Device ids: one per page session (WebSocket) or asked for by a page on
  // the event stream (GET /api/device). They tell devices apart for undo, and
  // are no secret and grant nothing. issue_device_id() makes a new one;
  // known_device_id() tells whether one was issued in this run (the latest
  // kDeviceIdsKept). Any thread.
  std::string issue_device_id();
  bool known_device_id(const std::string& id) const;
  static constexpr size_t kDeviceIdsKept = 4096;

  // Closes every connection from an address other than loopback (pages,
  // event streams, idle connections of other devices): after a new access
  // key, every device must come back with it. Any thread.
  void close_remote_connections();

  // Connection threads: one per accepted connection, tracked so stop() can
  // close their sockets and join them. A connection from an address other
  // than loopback is closed at once when that address already holds
  // settings.connections_per_peer connections, or when its descriptor lies in
  // the loopback reserve: the operator's own machine always gets through.
  // All addresses but loopback together hold at most lan_connection_cap().
  void spawn_connection(std::shared_ptr<TcpConnection> conn);
  size_t live_connections() const;
  // The bound on connections from addresses other than loopback, fixed when
  // serving starts (Settings::lan_connections_max and the thread reserve).
  size_t lan_connection_cap() const { return lan_cap_.load(); }

  bool stopping() const { return stopping_.load(); }

 private:
  void serve(Listener& l);
  void open_ipv4();
  void open_ipv6();
  void stop_serving();
  void release_peer_locked(const std::string& peer) REQUIRES(conns_mu_);

  mutable Mutex export_dir_mu_;
  std::string export_dir_ GUARDED_BY(export_dir_mu_);
  // The key kept in the data folder, or a new one written there; a key
  // that cannot be written still serves this run (with a console line).
  void load_control_token();
  mutable Mutex token_mu_;
  std::string control_token_ GUARDED_BY(token_mu_);
  mutable Mutex devices_mu_;
  std::list<std::string> device_ids_ GUARDED_BY(devices_mu_);  // oldest first

  std::unique_ptr<Listener> v4_, v6_;
  Worker v6_thread_, v4_thread_;

  struct ConnThread {
    std::shared_ptr<TcpConnection> conn;
    NativeThread thread;
    bool done = false;
  };
  mutable Mutex conns_mu_;
  std::list<ConnThread> conns_ GUARDED_BY(conns_mu_);
  // Open connections per address other than loopback.
  std::unordered_map<std::string, size_t> per_peer_ GUARDED_BY(conns_mu_);
  size_t lan_total_ GUARDED_BY(conns_mu_) = 0;  // the sum of per_peer_
  std::atomic<size_t> lan_cap_{0};
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  // Last, so it goes first: its workers hold this Service.
  std::unique_ptr<ServiceParts> parts_;
};

}  // namespace tavrin
