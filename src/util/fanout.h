// A fan-out of the newest value to any number of subscribers, each with a
// slot of its own: the producer never waits, and a subscriber that is slow
// only skips values, never holds up the producer or another subscriber.
//
// The tick loop publishes each snapshot here for the show integrations (the
// value files, OBS, vMix, automations); each of them takes the newest one in
// its own worker. A subscriber says with keep_awake() whether it needs
// snapshots while nobody else watches, so the tick loop stays idle when no
// integration is configured.
//
// Any thread may call any method.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "util/bounded_queue.h"
#include "util/mutex.h"

namespace tavrin {

template <typename T>
class Fanout {
 public:
  class Subscriber {
   public:
    // The newest value published since the last take; nullopt after `timeout`
    // or on stop.
    template <typename Rep, typename Period>
    std::optional<T> take_for(std::stop_token st, std::chrono::duration<Rep, Period> timeout) {
      return slot_.pop_for(st, timeout);
    }
    std::optional<T> try_take() { return slot_.try_pop(); }
    void keep_awake(bool on) { awake_.store(on); }
    bool awake() const { return awake_.load(); }
    void listen(bool on) { listening_.store(on); }

   private:
    friend class Fanout;
    BoundedQueue<T> slot_{1, Overflow::DropOldest};
    std::atomic<bool> awake_{false};
    std::atomic<bool> listening_{true};
  };

  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    MutexLock g(mu_);
    subs_.push_back(Entry{s, {}});
    count_.store(subs_.size());
    return s;
  }

  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    MutexLock g(mu_);
    subs_.erase(std::remove_if(subs_.begin(), subs_.end(), [&](const Entry& e) { return e.sub == s; }), subs_.end());
    count_.store(subs_.size());
  }

  void publish(const T& value) {
    if (count_.load() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    MutexLock g(mu_);
    for (Entry& e : subs_) {
      if (!e.sub->listening_.load() && now - e.last < std::chrono::seconds(1)) continue;
      e.last = now;
      e.sub->slot_.push(value);
    }
  }

  // True when a subscriber wants values even while nothing else is watched.
  bool wanted() const {
    if (count_.load() == 0) return false;
    MutexLock g(mu_);
    return std::any_of(subs_.begin(), subs_.end(), [](const Entry& e) { return e.sub->awake(); });
  }

 private:
  struct Entry {
    std::shared_ptr<Subscriber> sub;
    // The last value offered to a subscriber that does not listen: it still
    // gets one a second.
    std::chrono::steady_clock::time_point last;
  };
  mutable Mutex mu_;
  std::vector<Entry> subs_ GUARDED_BY(mu_);
  std::atomic<size_t> count_{0};
};

}  // namespace tavrin
