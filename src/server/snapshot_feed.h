// The publishing side of one Service: where the tick loop puts what it
// publishes, where every consumer takes it, and the tick loop's wake-up.
//
// The consumers' ends keep their names: bcast_q (the page broadcast worker),
// relay_q (the relay link's send worker), export_q (the export worker), the
// show integrations' fan-out (show_feed) and the two event-stream feeds (the
// default feed and the changes feed, each the newest event for every stream).
// The producers never wait; a full queue drops as its policy says.
//
// The feed counts its subscribers (the event streams of each feed, the show
// integrations that want snapshots, the page connections through the
// registry's count), so the tick loop publishes only while somebody reads,
// and it wakes the tick loop itself when a subscriber comes (an idle loop
// publishes for it at once) or when something the snapshot shows changes
// outside a pass (wake()).
//
// Any thread may call any method.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "util/bounded_queue.h"
#include "util/fanout.h"
#include "util/json_text.h"
#include "util/latest_text.h"
#include "util/mutex.h"

namespace tavrin {

using Payload = std::shared_ptr<const std::string>;
using SnapshotPtr = std::shared_ptr<const json>;

// One message for the page connections (bcast_q). A message that is not a
// snapshot of the tick loop (the word that the preferences changed) goes to
// every page. A snapshot goes to the default feed's pages when the default
// feed publishes it, and to the changes feed's pages when it is the first
// one the broadcast worker takes that carries a newer changes_seq: the tick
// loop numbers each snapshot the changes feed publishes and every later one
// carries that number, so a changes snapshot that the full queue dropped is
// made up by the next one taken, which is newer.
struct Publication {
  Publication() = default;
  Publication(Payload b) : bytes(std::move(b)) {}  // a message for every page
  Payload bytes;
  bool snapshot = false;
  bool default_feed = true;
  uint64_t changes_seq = 0;
};

class SnapshotFeed {
 public:
  SnapshotFeed() = default;
  SnapshotFeed(const SnapshotFeed&) = delete;
  SnapshotFeed& operator=(const SnapshotFeed&) = delete;

  BoundedQueue<Publication> bcast_q{4, Overflow::DropOldest};
  BoundedQueue<Payload> relay_q{4, Overflow::DropOldest};
  BoundedQueue<SnapshotPtr> export_q{2, Overflow::DropNew};

  // The show integrations' feed (the value files, OBS, vMix, automations):
  // every snapshot the tick loop builds while anyone watches, the newest one
  // for each integration's own worker.
  Fanout<SnapshotPtr> show_feed;

  // The event streams' feeds: each snapshot the tick loop publishes while a
  // stream is open, as one whole event ("data: " + spaced JSON + LF LF),
  // encoded once and written unchanged by every stream. `changes`: the feed
  // of the streams that asked for the changes feed ("/api/state?feed=changes"),
  // which carries only the snapshots the changes feed publishes.
  LatestText& events(bool changes) { return changes ? sse_changes_feed_ : sse_feed_; }
  // A stream joins its feed (and the tick loop wakes for it) or leaves it.
  LatestText& join_events(bool changes) {
    LatestText& f = events(changes);
    f.join();
    wake();
    return f;
  }
  void leave_events(bool changes) { events(changes).leave(); }
  size_t event_readers(bool changes) const { return (changes ? sse_changes_feed_ : sse_feed_).readers(); }
  // Wakes every stream waiting for an event; they end (stop).
  void close_events() {
    sse_feed_.close();
    sse_changes_feed_.close();
  }

  // Something the snapshot shows changed outside a pass (an applied action,
  // a page that came, went or declared its category, the relay link's
  // status, the card's files): the tick loop runs its next pass at once.
  void wake() {
    {
      MutexLock g(wake_mu_);
      wake_ = true;
    }
    wake_cv_.notify_all();
  }

  // The tick loop's sleep: until `delay` has passed, a wake or stop.
  template <class Rep, class Period>
  void sleep(std::stop_token stop, std::chrono::duration<Rep, Period> delay) {
    MutexLock lk(wake_mu_);
    wake_cv_.wait_for(lk, stop, delay, [&]() REQUIRES(wake_mu_) { return wake_; });
    wake_ = false;
  }

 private:
  LatestText sse_feed_;
  LatestText sse_changes_feed_;
  Mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool wake_ GUARDED_BY(wake_mu_) = false;
};

}  // namespace tavrin
