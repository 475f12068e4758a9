// The Service's parts from the folders above server/: the service
// initialisation that makes them in their order, run_server() that starts the
// workers, stop() that ends them, and the request handler of every accepted
// connection. The one file that knows every part; server/ itself depends on
// nothing above it.
#include "exports/export_worker.h"
#include "exports/fields_export.h"
#include "http/handler.h"
#include "live/ws_session.h"
#include "live/ws_workers.h"
#include "match/card_store.h"
#include "match/engine.h"
#include "platform/socket.h"
#include "prefs/prefs.h"
#include "relay/relay_client.h"
#include "routes/core_routes.h"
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
    workers_.emplace_back("relay-send", [s](std::stop_token st) { relay_send_worker(*s, st); });
    workers_.emplace_back("ws-ping", [s](std::stop_token st) { ws_ping_loop(*s, st); });
    workers_.emplace_back("card-store", [s](std::stop_token st) { s->card_store->run(*s, st); });
    workers_.emplace_back("fields-export", [s](std::stop_token st) { fields_export_worker(*s, st); });
    svc.show->start();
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
  load_card_files(svc);
  // Exporting comes back as the operator left it.
  {
    MutexLock g(svc.LOCK);
    MutexLock p(svc.PREFS_LOCK);
    if (auto e = svc.PREFS.find("exportEnabled"); e != svc.PREFS.end() && e->is_boolean())
      svc.st.exportEnabled = e->get<bool>();
    if (auto f = svc.PREFS.find("exportFormats"); f != svc.PREFS.end() && f->is_array())
      svc.st.exportFormats = f->get<std::vector<std::string>>();
  }
  // 9. WebSocket registries.
  svc.ws = std::make_unique<WsRegistry>();
  // 10. The queues are members, already made.
  // 11. The relay link, whose construction starts its watchdog.
  RelayEngine engine;
  engine.apply = [s = &svc](const json& action, const json& message) {
    // The relay carries every window over one link: they share one device.
    apply_action(*s, action, message, ActionOrigin{ActionOrigin::Road::Relay, "relay"});
  };
  engine.state_text = [s = &svc] { return compact(snapshot(*s)); };
  svc.tunnel_mgr = std::make_unique<RelayClient>(svc, std::move(engine));
  // 12. The show integrations, with their saved settings; started with the workers.
  svc.show = std::make_unique<ShowHub>(svc);
  return std::make_unique<AssembledParts>();
}

std::unique_ptr<Service> make_service(ServiceOptions opts) {
  return std::make_unique<Service>(std::move(opts), assemble_service);
}

}  // namespace tavrin
