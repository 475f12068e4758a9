// The Service's parts from the folders above server/: the service
// initialisation that makes them in their order, run_server() that starts the
// workers, stop() that ends them, and the request handler of every accepted
// connection. The one file that knows every part; server/ itself depends on
// nothing above it.
#include "control/osc_link.h"
#include "engine/graphics.h"
#include "exports/export_worker.h"
#include "exports/fields_export.h"
#include "exports/show_values.h"
#include "http/handler.h"
#include "live/ws_session.h"
#include "live/ws_workers.h"
#include "match/card_store.h"
#include "match/engine.h"
#include "platform/socket.h"
#include "prefs/prefs.h"
#include "relay/relay_client.h"
#include "routes/core_routes.h"
#include "server/match.h"
#include "server/service.h"
#include "show/show_hub.h"
#include "util/encoding.h"
#include "util/files.h"
#include "ws/ws_registry.h"

namespace tavrin {

namespace {

// The workers and the integrations above server/, started and stopped in
// the Service's order.
class AssembledParts final : public ServiceParts {
 public:
  void start(Service& svc) override {
    Service* s = &svc;
    workers_.emplace_back("tick-loop", [s](std::stop_token st) { tick_loop(*s, st); });
    workers_.emplace_back("export-worker", [s](std::stop_token st) { export_worker(*s, st); });
    workers_.emplace_back("ws-bcast", [s](std::stop_token st) { ws_broadcast_worker(*s, st); });
    workers_.emplace_back("relay-send", [s](std::stop_token st) { relay_send_worker(s->feed.relay_q, *s->tunnel_mgr, st); });
    workers_.emplace_back("ws-ping", [s](std::stop_token st) { ws_ping_loop(*s, st); });
    workers_.emplace_back("card-store", [s](std::stop_token st) { s->card_store->run(*s, st); });
    workers_.emplace_back("fields-export", [s](std::stop_token st) { fields_export_worker(*s, st); });
    svc.show->start();
    svc.osc->start();
  }

  void serve_connection(Service& svc, std::shared_ptr<TcpConnection> conn) override {
    handle_connection(svc, http_routes(), std::move(conn));
  }

  void close_sessions(Service& svc) override {
    if (svc.ws) ws_close_all(svc, WS_CLOSE_GOING_AWAY);
  }

  void stop(Service& svc) override {
    if (svc.tunnel_mgr) svc.tunnel_mgr->shutdown();
    if (svc.show) svc.show->stop();
    if (svc.osc) svc.osc->stop();
    for (auto& w : workers_) w.request_stop();
    workers_.clear();  // joins
  }

 private:
  std::vector<Worker> workers_;
};

}  // namespace

std::unique_ptr<ServiceParts> assemble_service(Service& svc) {
  // 7-8. The match state starts with its defaults; the vocabulary is a constant.
  // The card's queue comes from its file; a recovery file only becomes an
  // offer, never the state, until the operator accepts it.
  svc.card_store = std::make_unique<CardStore>(svc.DATADIR);
  svc.match = std::make_unique<Match>(svc.clock, *svc.card_store);
  load_card_files(svc);
  // Exporting comes back as the operator left it.
  {
    std::optional<bool> enabled;
    std::optional<std::vector<std::string>> formats;
    std::optional<GraphicsSettings> graphics;
    {
      MutexLock p(svc.PREFS_LOCK);
      if (auto e = svc.PREFS.find("exportEnabled"); e != svc.PREFS.end() && e->is_boolean()) enabled = e->get<bool>();
      if (auto f = svc.PREFS.find("exportFormats"); f != svc.PREFS.end() && f->is_array())
        formats = f->get<std::vector<std::string>>();
      if (auto gr = svc.PREFS.find("graphics"); gr != svc.PREFS.end()) graphics = graphics_from_json(*gr);
    }
    // The broadcast graphics as the operator left them; a sponsor image whose
    // file has gone leaves the loop.
    if (graphics) {
      std::erase_if(graphics->sponsors, [&svc](const SponsorImage& s) {
        return !is_regular_file(svc.DATADIR + "/" + SPONSOR_DIR + "/" + s.file);
      });
    }
    svc.match->with_state([&](MatchState& st) {
      if (enabled) st.exportEnabled = *enabled;
      if (formats) st.exportFormats = std::move(*formats);
      if (graphics) st.graphics = std::move(*graphics);
    });
  }
  // The bout's judges are the judge devices.
  refresh_judges(svc);
  // 9. WebSocket registries. A page that comes, goes or declares its category
  // changes the connection report, and a page that comes needs a tick loop
  // that publishes.
  svc.ws = std::make_unique<WsRegistry>([s = &svc] { s->feed.wake(); });
  // 10. The queues are members, already made.
  // 11. The relay link, whose construction starts its watchdog.
  RelayEngine engine;
  engine.settings = svc.settings;
  engine.vps_host = svc.VPS_HOST;
  engine.room_id = svc.ROOM_ID;
  engine.datadir = svc.DATADIR;
  engine.clock = svc.clock;
  engine.control_token = [s = &svc] { return s->control_token(); };
  // The windows see a new status at once, and an idle tick loop resumes
  // publishing for an active link.
  engine.status_changed = [s = &svc] { s->feed.wake(); };
  engine.apply = [s = &svc](const json& action, const json& message) {
    apply_action(*s, action, message, relay_sender(*s, message));
  };
  engine.state_text = [s = &svc] { return compact(snapshot(*s)); };
  engine.device_digests = [s = &svc] { return s->devices ? s->devices->key_digests() : std::vector<std::string>{}; };
  svc.tunnel_mgr = std::make_unique<RelayClient>(std::move(engine));
  // 12. The show integrations, with their saved settings; started with the workers.
  ShowSource source;
  source.feed = &svc.feed.show_feed;
  source.language = [s = &svc] {
    MutexLock g(s->PREFS_LOCK);
    return show_language(s->PREFS);
  };
  source.clock = svc.clock;
  svc.show = std::make_unique<ShowHub>(std::move(source), svc.DATADIR);
  // 13. OSC for the control surfaces, with its saved settings; started with the workers.
  svc.osc = std::make_shared<OscLink>(svc);
  return std::make_unique<AssembledParts>();
}

std::unique_ptr<Service> make_service(ServiceOptions opts) {
  return std::make_unique<Service>(std::move(opts), assemble_service);
}

}  // namespace tavrin
