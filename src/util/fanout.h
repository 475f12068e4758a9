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
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "util/bounded_queue.h"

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
    std::chrono::steady_clock::time_point last_{};  // guarded by the Fanout's mutex
  };

  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard<std::mutex> g(mu_);
    subs_.push_back(s);
    count_.store(subs_.size());
    return s;
  }

  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard<std::mutex> g(mu_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
    count_.store(subs_.size());
  }

  void publish(const T& value) {
    if (count_.load() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& s : subs_) {
      if (!s->listening_.load() && now - s->last_ < std::chrono::seconds(1)) continue;
      s->last_ = now;
      s->slot_.push(value);
    }
  }

  // True when a subscriber wants values even while nothing else is watched.
  bool wanted() const {
    if (count_.load() == 0) return false;
    std::lock_guard<std::mutex> g(mu_);
    return std::any_of(subs_.begin(), subs_.end(), [](const auto& s) { return s->awake(); });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
  std::atomic<size_t> count_{0};
};

}  // namespace tavrin
