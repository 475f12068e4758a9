// The broadcast worker ("ws-bcast") and the keep-alive worker ("ws-ping").
//
// The broadcast worker encodes each published payload once (and compresses it
// once for the pages that agreed to compression) and hands the same bytes to
// the outbox of every page connection of the feeds that take it (the default
// feed, the changes feed, or both). No write waits for a socket: a page
// whose socket is full keeps its remainder in its outbox, and this worker
// flushes those outboxes when their sockets become writable, polling them
// between payloads. A page whose oldest pending frame has waited longer than
// the send limit is dead. So a stalled page costs the others nothing.
//
// A large broadcast is written by two threads at once: most of the cost of one
// write is the kernel's TCP work, and with two CPUs the last page gets the
// frame in half the time. The second sender ("ws-bcast-2") exists only while
// the worker runs, is started on the first broadcast large enough to need it,
// and only where the process may use more than one CPU.
#include <condition_variable>
#include <cstdio>

#include "live/ws_workers.h"
#include "live/ws_session.h"
#include "platform/procstat.h"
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
    for (size_t i = 0; i < pending_.size(); ++i) fds_[i] = pending_[i]->conn().fd();
    if (!sockets_writable_now(fds_, writable_)) return;
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(svc_.settings.ws_send_limit);
    size_t keep = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
      PagePtr& p = pending_[i];
      PageConnection::Result r = p->has_pending() ? PageConnection::Result::Pending : PageConnection::Result::Sent;
      if (writable_[i] && r == PageConnection::Result::Pending) r = p->flush();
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
    // A page that stopped reading (its writes failed sockets say nothing more).
    ws_remove_and_close(svc_, dead_, WS_CLOSE_POLICY);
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
  std::vector<int> fds_;
  std::vector<char> writable_;
};

void log_failure(const char* thread, const char* what) { std::fprintf(stderr, "[%s] %s\n", thread, what); }

// Below this many pages per sender, one sender is as quick as two.
constexpr size_t kMinPagesPerSender = 32;

bool more_than_one_cpu() { return usable_cpu_count() > 1; }

// The second sender: writes one frame to a range of pages on its own thread
// while the broadcast worker writes the rest. Used by the broadcast worker
// only, one job at a time: start(), then wait() before the next start().
class SendLane {
 public:
  SendLane() : thread_("ws-bcast-2", [this](std::stop_token st) { run(st); }) {}
  SendLane(const SendLane&) = delete;
  SendLane& operator=(const SendLane&) = delete;

  void start(std::shared_ptr<const MessageFrames> frame, std::shared_ptr<const std::vector<PagePtr>> pages, size_t begin,
             size_t end) {
    MutexLock g(mu_);
    frame_ = std::move(frame);
    pages_ = std::move(pages);
    begin_ = begin;
    end_ = end;
    results_.assign(end - begin, PageConnection::Result::Sent);
    has_job_ = true;
    done_ = false;
    cv_.notify_all();
  }

  // Waits for the job to end; the result of page begin + i is at [i].
  const std::vector<PageConnection::Result>& wait() {
    MutexLock lk(mu_);
    done_cv_.wait(lk, [&]() REQUIRES(mu_) { return done_; });
    frame_.reset();
    pages_.reset();
    return results_;
  }

 private:
  void run(std::stop_token st) {
    MutexLock lk(mu_);
    for (;;) {
      // A job posted before a stop is still done: the worker waits for it.
      if (!cv_.wait(lk, st, [&]() REQUIRES(mu_) { return has_job_; })) return;
      has_job_ = false;
      const std::shared_ptr<const MessageFrames> frame = frame_;
      const auto pages = pages_;
      const size_t begin = begin_, end = end_;
      std::vector<PageConnection::Result> out(end - begin, PageConnection::Result::Sent);
      lk.unlock();
      for (size_t i = begin; i < end; ++i) {
        try {
          const PagePtr& page = (*pages)[i];
          out[i - begin] = page->write(frame->made(page->deflate_bits()), PageConnection::Kind::Broadcast);
        } catch (...) {
          out[i - begin] = PageConnection::Result::Failed;
        }
      }
      lk.lock();
      results_ = std::move(out);
      done_ = true;
      done_cv_.notify_all();
    }
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any done_cv_;
  std::shared_ptr<const MessageFrames> frame_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<PagePtr>> pages_ GUARDED_BY(mu_);
  size_t begin_ GUARDED_BY(mu_) = 0;
  size_t end_ GUARDED_BY(mu_) = 0;
  std::vector<PageConnection::Result> results_ GUARDED_BY(mu_);
  bool has_job_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = true;
  Worker thread_;  // last: started after the fields above, joined before they go
};

}  // namespace

void ws_broadcast_worker(Service& svc, std::stop_token st) {
  Flusher flusher(svc);
  const bool two_senders = more_than_one_cpu();
  std::unique_ptr<SendLane> lane;  // started on the first broadcast that needs it
  uint64_t changes_delivered = 0;  // changes_seq of the last snapshot sent on the changes feed
  std::vector<PagePtr> targets;
  while (!st.stop_requested()) {
    try {
      std::optional<Publication> p = svc.feed.bcast_q.pop_for(st, flusher.any_pending() ? kFlushWait : kIdleWait);
      if (p && p->bytes) {
        // Which feeds take it (see Publication).
        bool to_default = true, to_changes = true;
        if (p->snapshot) {
          to_default = p->default_feed;
          to_changes = p->changes_seq > changes_delivered;
          if (to_changes) changes_delivered = p->changes_seq;
        }
        std::shared_ptr<const std::vector<PagePtr>> clients;
        size_t changes_pages = 0;
        if (to_default || to_changes) {
          MutexLock g(svc.ws->ws_lock);
          if (!svc.ws->ws_clients.empty()) clients = svc.ws->clients_view();
          changes_pages = svc.ws->changes_pages_locked();
        }
        // Every page takes it when both feeds do, or when all pages are on
        // the one feed that does.
        const bool all = (to_default && to_changes) || (clients && (to_default ? changes_pages == 0
                                                                             : changes_pages == clients->size()));
        if (clients && !all) {
          // One feed only: the pages of that feed.
          targets.clear();
          for (const PagePtr& page : *clients)
            if (page->changes_feed() ? to_changes : to_default) targets.push_back(page);
          clients = targets.empty() ? nullptr : std::make_shared<const std::vector<PagePtr>>(targets);
        }
        if (clients) {
          // Encoded once (and compressed once); every page of either feed gets the same bytes.
          auto frames = std::make_shared<MessageFrames>(*p->bytes);
          for (const PagePtr& page : *clients) frames->frame(page->deflate_bits());
          const std::shared_ptr<const MessageFrames> frame = std::move(frames);
          const size_t n = clients->size();
          if (two_senders && n >= 2 * kMinPagesPerSender) {
            if (!lane) lane = std::make_unique<SendLane>();
            // The second half goes to the second sender, the first is written here.
            const size_t mid = n / 2;
            lane->start(frame, clients, mid, n);
            for (size_t i = 0; i < mid; ++i) {
              const PagePtr& page = (*clients)[i];
              flusher.note(page, page->write(frame->made(page->deflate_bits()), PageConnection::Kind::Broadcast));
            }
            const auto& results = lane->wait();
            for (size_t i = mid; i < n; ++i) flusher.note((*clients)[i], results[i - mid]);
          } else {
            for (const PagePtr& page : *clients)
              flusher.note(page, page->write(frame->made(page->deflate_bits()), PageConnection::Kind::Broadcast));
          }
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
  static const WsFrame ping = std::make_shared<const std::string>(ws_encode_frame(WS_PING, {}));
  Mutex m;
  std::condition_variable_any cv;
  while (!st.stop_requested()) {
    {
      MutexLock lk(m);
      cv.wait_for(lk, st, svc.settings.keepalive_period, [] { return false; });
    }
    if (st.stop_requested()) return;
    try {
      const double now = svc.clock->steady_s();
      std::shared_ptr<const std::vector<PagePtr>> clients;
      std::vector<double> activity;
      {
        WsRegistry& reg = *svc.ws;
        MutexLock g(reg.ws_lock);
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
      // Silent past the limit; a page whose ping write failed hears nothing more.
      ws_remove_and_close(svc, dead, WS_CLOSE_POLICY);
    } catch (const std::exception& e) {
      log_failure("ws-ping", e.what());
    } catch (...) {
      log_failure("ws-ping", "unknown failure");
    }
  }
}

}  // namespace tavrin
