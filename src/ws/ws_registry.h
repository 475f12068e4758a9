// Page connections and the four WebSocket registries under ws_lock.
//
// A PageConnection is one page's WebSocket (a TCP stream) with its write lock
// and its outbox. Every frame for a page (first snapshot, pongs, the close
// reply, broadcast frames, keep-alive pings) goes through write(): the whole
// encoded frame is queued and as much as the socket takes at once is sent, with
// no writer ever waiting for the network. So one page that stops reading never
// holds up another page, the session, or either worker. Guarantees:
//   - every frame goes out whole and frames never interleave; a frame partly
//     sent is always completed before any other byte;
//   - a broadcast frame not yet started is replaced by a newer one (the newest
//     snapshot wins); control frames and the first snapshot are never dropped;
//   - broadcast frames are held back until the first snapshot is queued, so the
//     first snapshot is the first text frame a page receives;
//   - nothing is queued after a close frame (later writes are dropped);
//   - the unsent remainder is flushed by the broadcast worker when the socket
//     can take it; a page whose oldest pending frame has waited longer than the
//     send limit is dead (the worker removes and closes it).
// Thread contract: write(), flush(), pending state and close() from any thread;
// the write lock is held only for non-blocking sends, never across a wait.
//
// WsRegistry holds the registries of the page connections; every member is
// guarded by ws_lock, a plain lock taken after LOCK (never the other way) and
// never held during a network write, a close or while waiting for a write lock.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/json_text.h"
#include "util/mutex.h"

namespace tavrin {

class TcpConnection;

// One encoded frame, shared unchanged by every connection it goes to.
using WsFrame = std::shared_ptr<const std::string>;

class PageConnection {
 public:
  enum class Kind { Control, First, Broadcast };
  enum class Result { Sent, Pending, Failed };

  // `changes_feed`: the page asked for the changes feed ("/ws?feed=changes")
  // and receives only the snapshots that feed publishes. `deflate_bits`: the
  // page agreed to compressed messages, with a window of this many bits (0:
  // it did not).
  explicit PageConnection(std::shared_ptr<TcpConnection> conn, bool changes_feed = false, int deflate_bits = 0);
  PageConnection(const PageConnection&) = delete;
  PageConnection& operator=(const PageConnection&) = delete;

  TcpConnection& conn() const { return *conn_; }
  bool changes_feed() const { return changes_feed_; }
  int deflate_bits() const { return deflate_bits_; }

  // Queues one whole frame and sends what the socket takes now. Sent: nothing
  // of this connection is pending any more; Pending: bytes wait in the outbox;
  // Failed: the connection is unusable (closed, reset). Never blocks.
  Result write(const WsFrame& frame, Kind kind);
  // Sends what the socket takes of the outbox. Never blocks.
  Result flush();
  bool has_pending() const { return pending_since_ns_.load(std::memory_order_relaxed) != 0; }
  // True when the oldest pending frame has waited longer than `limit`.
  bool overdue(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds limit) const;
  // Shuts the stream down both ways (a blocked reader wakes); idempotent.
  void close();
  bool failed() const { return failed_.load(); }

  // Used by the broadcast worker only: whether it lists this connection among
  // those with pending bytes.
  bool listed_pending = false;

 private:
  struct Out {
    WsFrame bytes;
    size_t off = 0;
    Kind kind = Kind::Control;
    std::chrono::steady_clock::time_point since;
  };
  Result flush_locked() REQUIRES(write_lock_);
  void mark_pending_locked() REQUIRES(write_lock_);

  std::shared_ptr<TcpConnection> conn_;
  const bool changes_feed_;
  const int deflate_bits_;
  Mutex write_lock_;  // the write lock of the page connection
  std::deque<Out> outbox_ GUARDED_BY(write_lock_);
  bool primed_ GUARDED_BY(write_lock_) = false;  // first snapshot queued
  bool close_queued_ GUARDED_BY(write_lock_) = false;  // a close frame is queued or sent: nothing more goes
  WsFrame held_ GUARDED_BY(write_lock_);         // newest broadcast before priming
  size_t queued_ GUARDED_BY(write_lock_) = 0;    // bytes (plus an entry charge) in outbox_
  std::atomic<int64_t> pending_since_ns_{0};  // since of outbox_.front(), 0 when empty
  std::atomic<bool> failed_{false};
};

using PagePtr = std::shared_ptr<PageConnection>;

class WsRegistry {
 public:
  // `on_change` is called (under ws_lock, so it must take no lock but a leaf)
  // whenever the connection report may have changed: a page came or went, or
  // declared its category.
  explicit WsRegistry(std::function<void()> on_change = {});

  mutable Mutex ws_lock;
  // Page connections that receive broadcasts.
  std::unordered_set<PagePtr> ws_clients GUARDED_BY(ws_lock);
  // Page connection -> time of its last activity (seconds, the Service's
  // steady clock: ages never follow a step of the calendar clock).
  std::unordered_map<const PageConnection*, double> ws_last_activity GUARDED_BY(ws_lock);
  // Page connection -> declared category ("local", "lan", "tunnel").
  std::unordered_map<const PageConnection*, std::string> ws_client_category GUARDED_BY(ws_lock);
  // Category -> last time a connection of it was heard from (steady clock,
  // seconds); 0.0 is never.
  std::map<std::string, double> ws_category_last_seen GUARDED_BY(ws_lock);

  // The members of ws_clients as a shared, immutable list, rebuilt only when
  // the set changed, so a worker pass costs one pointer copy.
  std::shared_ptr<const std::vector<PagePtr>> clients_view() REQUIRES(ws_lock);
  // Marks ws_clients as changed (and tells on_change).
  void clients_changed() REQUIRES(ws_lock);
  // A page's category was declared: tells on_change.
  void category_changed() REQUIRES(ws_lock) {
    if (on_change_) on_change_();
  }

  // Number of page connections receiving broadcasts. Takes ws_lock.
  size_t page_count() const EXCLUDES(ws_lock);
  // Of those, the ones on the changes feed. Takes ws_lock.
  size_t changes_page_count() const EXCLUDES(ws_lock);
  size_t changes_pages_locked() const REQUIRES(ws_lock) { return changes_pages_; }
  // The connection report connStatus at steady time `now_s`: {"local": {...},
  // "lan": {...}, "tunnel": {...}}, each with "connected" and "lastSeenAgo"
  // (seconds with one decimal, or null when never). Takes ws_lock; the
  // snapshot calls it while LOCK is held (LOCK before ws_lock).
  json connection_report(double now_s) const EXCLUDES(ws_lock);

  // A writer other than the broadcast worker left bytes pending: the worker
  // takes the connection into its flush set. Any thread; takes a leaf lock.
  void request_flush(PagePtr page);
  std::vector<PagePtr> take_flush_requests();

 private:
  const std::function<void()> on_change_;
  std::shared_ptr<const std::vector<PagePtr>> view_ GUARDED_BY(ws_lock);
  size_t changes_pages_ GUARDED_BY(ws_lock) = 0;
  Mutex flush_mu_;
  std::vector<PagePtr> flush_requests_ GUARDED_BY(flush_mu_);
};

// The three categories a page may declare, in report order.
inline constexpr const char* WS_CATEGORIES[3] = {"local", "lan", "tunnel"};

}  // namespace tavrin
