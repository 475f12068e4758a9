// The Service's parts from the folders above server/: the service
// initialisation that makes them in their order, run_server() that starts the
// workers, stop() that ends them, and the request handler of every accepted
// connection. The one file that knows every part; server/ itself depends on
// nothing above it.
#include "control/osc_link.h"
#include "engine/card_store.h"
#include "engine/engine.h"
#include "exports/export_worker.h"
#include "exports/fields_export.h"
#include "http/handler.h"
#include "http/prefs.h"
#include "live/ws_registry.h"
#include "live/ws_session.h"
#include "live/ws_workers.h"
#include "platform/socket.h"
#include "relay/relay_client.h"
#include "server/service.h"
#include "show/show_hub.h"
#include "util/encoding.h"
#include "util/files.h"

namespace tavrin {

Service::Service(ServiceOptions opts) : settings(opts.settings), clock(opts.clock ? opts.clock : system_clock()) {
  // 1. Resource and run folders.
  BASE = opts.paths.BASE;
  RUNDIR = opts.paths.RUNDIR;
  // 2. Data folder.
  DATADIR = opts.paths.DATADIR;
  if (std::string err = create_directories(DATADIR); !err.empty())
    throw StartupError("[Tavrin] Impossible de créer le dossier de données " + DATADIR + " : " + err);
  // 3. Preferences file.
  CONFIG_PATH = DATADIR + "/tavrin_config.json";
  // 4. Default export folder, created at every start.
  export_dir_ = default_export_dir(DATADIR);
  if (std::string err = create_directories(export_dir_); !err.empty())
    throw StartupError("[Tavrin] Impossible de créer le dossier d'export " + export_dir_ + " : " + err);
  // 5. Port, the devices' access key (kept in the data folder across
  // restarts) and the relay room of this run.
  PORT = opts.port;
  load_control_token();
  ROOM_ID = random_token(12);
  // The named devices' keys; a file that does not read is set aside.
  devices = std::make_unique<DeviceStore>(DATADIR + "/" + kDevicesFile, [c = clock] { return c->wall_ms(); });
  // 6. Preferences; a saved export folder that still exists replaces the default.
  {
    MutexLock g(PREFS_LOCK);  // nobody else can hold it yet; taken so every PREFS access is under it
    PREFS = load_prefs(CONFIG_PATH);
    if (const auto& d = PREFS["exportDir"]; d.is_string() && !d.get_ref<const std::string&>().empty() &&
                                            is_directory(d.get_ref<const std::string&>()))
      export_dir_ = d.get<std::string>();
  }
  // 7-8. The match state starts with its defaults; the vocabulary is a constant.
  // The card's queue comes from its file; a recovery file only becomes an
  // offer, never the state, until the operator accepts it.
  card_store = std::make_unique<CardStore>(DATADIR);
  load_card_files(*this);
  // Exporting comes back as the operator left it.
  {
    MutexLock g(LOCK);
    MutexLock p(PREFS_LOCK);
    if (auto e = PREFS.find("exportEnabled"); e != PREFS.end() && e->is_boolean()) st.exportEnabled = e->get<bool>();
    if (auto f = PREFS.find("exportFormats"); f != PREFS.end() && f->is_array())
      st.exportFormats = f->get<std::vector<std::string>>();
  }
  // The bout's judges are the judge devices.
  refresh_judges(*this);
  // 9. WebSocket registries.
  ws = std::make_unique<WsRegistry>();
  // 10. The queues are members, already made.
  // 11. Relay host and the relay link, whose construction starts its watchdog.
  VPS_HOST = opts.vps_host;
  PUBLIC_HOST = opts.public_host;
  TRUST_PROXY = opts.trust_proxy;
  RelayEngine engine;
  engine.apply = [this](const json& action, const json& message) {
    apply_action(*this, action, message, relay_sender(*this, message));
  };
  engine.state_text = [this] { return compact(snapshot(*this)); };
  tunnel_mgr = std::make_unique<RelayClient>(*this, std::move(engine));
  // 12. The show integrations, with their saved settings; started with the workers.
  show = std::make_unique<ShowHub>(*this);
  // 13. OSC for the control surfaces, with its saved settings; started with the workers.
  osc = std::make_unique<OscLink>(*this);
}

Service::~Service() { stop(); }

void Service::run_server() {
  // Every page, event stream and idle browser connection holds a descriptor;
  // the soft limit is often far below what the system allows.
  raise_descriptor_limit();
  open_ipv4();  // PORT is final before any worker reads it
  workers_.emplace_back("tick-loop", [this](std::stop_token st) { tick_loop(*this, st); });
  workers_.emplace_back("export-worker", [this](std::stop_token st) { export_worker(*this, st); });
  workers_.emplace_back("ws-bcast", [this](std::stop_token st) { ws_broadcast_worker(*this, st); });
  workers_.emplace_back("relay-send", [this](std::stop_token st) { relay_send_worker(*this, st); });
  workers_.emplace_back("ws-ping", [this](std::stop_token st) { ws_ping_loop(*this, st); });
  workers_.emplace_back("card-store", [this](std::stop_token st) { card_store->run(*this, st); });
  workers_.emplace_back("fields-export", [this](std::stop_token st) { fields_export_worker(*this, st); });
  show->start();
  osc->start();
  open_ipv6();
}

void Service::serve_connection(std::shared_ptr<TcpConnection> conn) { handle_connection(*this, std::move(conn)); }

void Service::stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true);
  // Pages hear that the service goes away (1001) instead of a dropped stream.
  if (ws) ws_close_all(*this, WS_CLOSE_GOING_AWAY);
  stop_serving();
  if (tunnel_mgr) tunnel_mgr->shutdown();
  if (show) show->stop();
  if (osc) osc->stop();
  for (auto& w : workers_) w.request_stop();
  workers_.clear();  // joins
}

}  // namespace tavrin
