#include "ws/ws_registry.h"

#include <algorithm>
#include <cmath>
#include "platform/socket.h"

namespace tavrin {
namespace {

// Bytes an outbox may hold (plus a per-entry charge) before its connection
// counts as failed. Broadcast frames replace each other, so only control
// frames can pile up: a peer that floods pings while never reading is cut off
// here instead of growing our memory.
constexpr size_t kMaxOutboxBytes = 4u << 20;
constexpr size_t kEntryCharge = 64;

int64_t to_ns(std::chrono::steady_clock::time_point t) {
  const int64_t v = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return v == 0 ? 1 : v;  // 0 means "nothing pending"
}

}  // namespace

PageConnection::PageConnection(std::shared_ptr<TcpConnection> conn, bool changes_feed, int deflate_bits)
    : conn_(std::move(conn)), changes_feed_(changes_feed), deflate_bits_(deflate_bits) {}

void PageConnection::close() { conn_->close(); }

bool PageConnection::overdue(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds limit) const {
  const int64_t since = pending_since_ns_.load(std::memory_order_relaxed);
  return since != 0 && to_ns(now) - since > limit.count();
}

void PageConnection::mark_pending_locked() {
  pending_since_ns_.store(outbox_.empty() ? 0 : to_ns(outbox_.front().since), std::memory_order_relaxed);
}

PageConnection::Result PageConnection::flush_locked() {
  bool completed = false;
  while (!outbox_.empty()) {
    Out& o = outbox_.front();
    const std::string& b = *o.bytes;
    bool would_block = false;
    const ssize_t r = conn_->send_nonblocking(b.data() + o.off, b.size() - o.off, would_block);
    if (r < 0) {
      failed_.store(true);
      return Result::Failed;
    }
    o.off += static_cast<size_t>(r);
    if (o.off < b.size()) break;
    queued_ -= b.size() + kEntryCharge;
    outbox_.pop_front();
    completed = true;
  }
  // The frame that now leads waits from this moment: the send limit covers the
  // writing of one frame once its turn has come.
  if (completed && !outbox_.empty()) outbox_.front().since = std::chrono::steady_clock::now();
  mark_pending_locked();
  return outbox_.empty() ? Result::Sent : Result::Pending;
}

PageConnection::Result PageConnection::flush() {
  MutexLock g(write_lock_);
  if (failed_.load()) return Result::Failed;
  return flush_locked();
}

PageConnection::Result PageConnection::write(const WsFrame& frame, Kind kind) {
  MutexLock g(write_lock_);
  if (failed_.load()) return Result::Failed;
  // Nothing follows a close frame: a snapshot a worker was already writing
  // when the session ended is dropped, not sent after the close.
  if (close_queued_) return Result::Sent;
  if (kind == Kind::Control && !frame->empty() && (static_cast<unsigned char>((*frame)[0]) & 0x0F) == 8)
    close_queued_ = true;

  if (kind == Kind::Broadcast) {
    // The newest snapshot wins over one that has not started to go out.
    for (Out& o : outbox_) {
      if (o.kind == Kind::Broadcast && o.off == 0) {
        queued_ = queued_ - o.bytes->size() + frame->size();
        o.bytes = frame;
        return flush_locked();
      }
    }
    if (!primed_) {
      held_ = frame;
      return outbox_.empty() ? Result::Sent : Result::Pending;
    }
  }

  if (outbox_.empty() && (kind != Kind::First || !held_)) {
    // Fast path: nothing queued, the frame goes straight to the socket.
    bool would_block = false;
    const ssize_t r = conn_->send_nonblocking(frame->data(), frame->size(), would_block);
    if (r < 0) {
      failed_.store(true);
      return Result::Failed;
    }
    if (kind == Kind::First) primed_ = true;
    if (static_cast<size_t>(r) == frame->size()) return Result::Sent;
    outbox_.push_back(Out{frame, static_cast<size_t>(r), kind, std::chrono::steady_clock::now()});
    queued_ += frame->size() + kEntryCharge;
    mark_pending_locked();
    return Result::Pending;
  }

  if (queued_ + frame->size() + kEntryCharge > kMaxOutboxBytes) {
    failed_.store(true);
    return Result::Failed;
  }
  const auto now = std::chrono::steady_clock::now();
  outbox_.push_back(Out{frame, 0, kind, now});
  queued_ += frame->size() + kEntryCharge;
  if (kind == Kind::First) {
    primed_ = true;
    if (held_) {
      queued_ += held_->size() + kEntryCharge;
      outbox_.push_back(Out{std::move(held_), 0, Kind::Broadcast, now});
    }
    held_.reset();
  }
  return flush_locked();
}

WsRegistry::WsRegistry(std::function<void()> on_change) : on_change_(std::move(on_change)) {
  for (const char* c : WS_CATEGORIES) ws_category_last_seen[c] = 0.0;
}

std::shared_ptr<const std::vector<PagePtr>> WsRegistry::clients_view() {
  if (!view_) view_ = std::make_shared<const std::vector<PagePtr>>(ws_clients.begin(), ws_clients.end());
  return view_;
}

void WsRegistry::request_flush(PagePtr page) {
  MutexLock g(flush_mu_);
  flush_requests_.push_back(std::move(page));
}

std::vector<PagePtr> WsRegistry::take_flush_requests() {
  MutexLock g(flush_mu_);
  std::vector<PagePtr> out;
  out.swap(flush_requests_);
  return out;
}

void WsRegistry::clients_changed() {
  view_.reset();
  // Counted here, when pages come and go, not on every pass of the tick loop.
  changes_pages_ = static_cast<size_t>(
      std::count_if(ws_clients.begin(), ws_clients.end(), [](const PagePtr& p) { return p->changes_feed(); }));
  if (on_change_) on_change_();
}

size_t WsRegistry::page_count() const {
  MutexLock g(ws_lock);
  return ws_clients.size();
}

size_t WsRegistry::changes_page_count() const {
  MutexLock g(ws_lock);
  return changes_pages_;
}

json WsRegistry::connection_report(double now) const {
  bool present[3] = {false, false, false};
  double last[3] = {0.0, 0.0, 0.0};
  {
    MutexLock g(ws_lock);
    for (const auto& [page, cat] : ws_client_category) {
      for (int i = 0; i < 3; ++i)
        if (cat == WS_CATEGORIES[i]) present[i] = true;
      if (present[0] && present[1] && present[2]) break;
    }
    for (int i = 0; i < 3; ++i)
      if (auto it = ws_category_last_seen.find(WS_CATEGORIES[i]); it != ws_category_last_seen.end())
        last[i] = it->second;
  }
  json r = json::object();
  for (int i = 0; i < 3; ++i) {
    json o = json::object();
    o["connected"] = present[i];
    if (last[i] == 0.0) {
      o["lastSeenAgo"] = nullptr;
    } else {
      // A clock stepped back must not report a negative age.
      const double ago = std::max(0.0, std::round((now - last[i]) * 10.0) / 10.0);
      o["lastSeenAgo"] = ago;
    }
    r[WS_CATEGORIES[i]] = std::move(o);
  }
  return r;
}

}  // namespace tavrin
