// The broadcast worker ("ws-bcast") and the keep-alive worker ("ws-ping").
//
// The broadcast worker encodes each published payload once and hands the same
// bytes to every page connection's outbox. No write waits for a socket: a page
// whose socket is full keeps its remainder in its outbox, and this worker
// flushes those outboxes when their sockets become writable, polling them
// between payloads. A page whose oldest pending frame has waited longer than
// the send limit is dead. So a stalled page costs the others nothing.
#include <poll.h>

#include <condition_variable>
#include <cstdio>

#include "live/ws_service.h"
#include "live/ws_session.h"
#include "platform/socket.h"

namespace tavrin {
namespace {

// How long the worker waits for the next payload while some outbox holds
// bytes: the longest a writable socket waits for its remainder.
constexpr auto kFlushWait = std::chrono::milliseconds(2);
// Waiting time with nothing pending. A flush request from a session or the
// keep-alive worker is noticed at the next payload (the tick loop publishes
// about 30 a second), at the latest after this.
constexpr auto kIdleWait = std::chrono::milliseconds(1000);

class Flusher {
 public:
  explicit Flusher(Service& svc) : svc_(svc) {}

  void note(const PagePtr& p, PageConnection::Result r) {
    if (r == PageConnection::Result::Failed) dead_.push_back(p);
    else if (r == PageConnection::Result::Pending) add(p);
  }

  void add(const PagePtr& p) {
    if (p->listed_pending) return;
    p->listed_pending = true;
    pending_.push_back(p);
  }

  bool any_pending() const { return !pending_.empty(); }

  // Flushes every listed outbox whose socket can take bytes, and marks the
  // overdue ones dead.
  void flush_ready() {
    for (PagePtr& p : svc_.ws->take_flush_requests()) add(p);
    if (pending_.empty()) return;
    fds_.resize(pending_.size());
    for (size_t i = 0; i < pending_.size(); ++i) fds_[i] = pollfd{pending_[i]->conn().fd(), POLLOUT, 0};
    if (::poll(fds_.data(), fds_.size(), 0) < 0) return;
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(svc_.settings.ws_send_limit);
    size_t keep = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
      PagePtr& p = pending_[i];
      PageConnection::Result r = p->has_pending() ? PageConnection::Result::Pending : PageConnection::Result::Sent;
      if (fds_[i].revents != 0 && r == PageConnection::Result::Pending) r = p->flush();
      if (r == PageConnection::Result::Pending && p->overdue(now, limit)) r = PageConnection::Result::Failed;
      if (r == PageConnection::Result::Pending) {
        if (keep != i) pending_[keep] = std::move(p);
        ++keep;
        continue;
      }
      p->listed_pending = false;
      if (r == PageConnection::Result::Failed) dead_.push_back(std::move(p));
    }
    pending_.resize(keep);
  }

  void remove_dead() {
    if (dead_.empty()) return;
    for (PagePtr& p : dead_) p->listed_pending = false;
    ws_remove_and_close(svc_, dead_);
    // A dead page may still be listed as pending; drop it there too.
    size_t keep = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i]->failed() || pending_[i]->conn().closed()) {
        pending_[i]->listed_pending = false;
        continue;
      }
      if (keep != i) pending_[keep] = std::move(pending_[i]);
      ++keep;
    }
    pending_.resize(keep);
    dead_.clear();
  }

 private:
  Service& svc_;
  std::vector<PagePtr> pending_;
  std::vector<PagePtr> dead_;
  std::vector<pollfd> fds_;
};

void log_failure(const char* thread, const char* what) { std::fprintf(stderr, "[%s] %s\n", thread, what); }

}  // namespace

void ws_broadcast_worker(Service& svc, std::stop_token st) {
  Flusher flusher(svc);
  while (!st.stop_requested()) {
    try {
      std::optional<Payload> p = svc.bcast_q.pop_for(st, flusher.any_pending() ? kFlushWait : kIdleWait);
      if (p && *p) {
        std::shared_ptr<const std::vector<PagePtr>> clients;
        {
          std::lock_guard<std::mutex> g(svc.ws->ws_lock);
          if (!svc.ws->ws_clients.empty()) clients = svc.ws->clients_view();
        }
        if (clients) {
          // Encoded once; every page gets the same bytes.
          const WsFrame frame = std::make_shared<const std::string>(ws_encode_frame(1, **p));
          for (const PagePtr& page : *clients) flusher.note(page, page->write(frame, PageConnection::Kind::Broadcast));
        }
      }
      flusher.flush_ready();
      flusher.remove_dead();
    } catch (const std::exception& e) {
      log_failure("ws-bcast", e.what());
    } catch (...) {
      log_failure("ws-bcast", "unknown failure");
    }
  }
}

void ws_ping_loop(Service& svc, std::stop_token st) {
  static const WsFrame ping = std::make_shared<const std::string>(ws_encode_frame(9, {}));
  std::mutex m;
  std::condition_variable_any cv;
  while (!st.stop_requested()) {
    {
      std::unique_lock<std::mutex> lk(m);
      cv.wait_for(lk, st, svc.settings.keepalive_period, [] { return false; });
    }
    if (st.stop_requested()) return;
    try {
      const double now = svc.clock->wall_s();
      std::shared_ptr<const std::vector<PagePtr>> clients;
      std::vector<double> activity;
      {
        WsRegistry& reg = *svc.ws;
        std::lock_guard<std::mutex> g(reg.ws_lock);
        clients = reg.clients_view();
        activity.reserve(clients->size());
        for (const PagePtr& p : *clients) {
          auto it = reg.ws_last_activity.find(p.get());
          // A page whose session has just ended counts as active now.
          activity.push_back(it == reg.ws_last_activity.end() ? now : it->second);
        }
      }
      std::vector<PagePtr> dead;
      for (size_t i = 0; i < clients->size(); ++i) {
        const PagePtr& p = (*clients)[i];
        if (now - activity[i] > svc.settings.zombie_threshold_s) {
          dead.push_back(p);
          continue;
        }
        switch (p->write(ping, PageConnection::Kind::Control)) {
          case PageConnection::Result::Sent: break;
          case PageConnection::Result::Pending: svc.ws->request_flush(p); break;
          case PageConnection::Result::Failed: dead.push_back(p); break;
        }
      }
      ws_remove_and_close(svc, dead);
    } catch (const std::exception& e) {
      log_failure("ws-ping", e.what());
    } catch (...) {
      log_failure("ws-ping", "unknown failure");
    }
  }
}

}  // namespace tavrin
