// A bounded, thread-safe queue whose producers never wait.
//
// When the queue is full, a push either discards the oldest element (the newest
// state always gets through, for live pushes) or drops the new element (for the
// export hand-off). Consumers block in pop() until an element arrives, the
// timeout passes or their stop token is triggered. Any thread may call any method.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/mutex.h"

namespace tavrin {

enum class Overflow { DropOldest, DropNew };

template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(size_t capacity, Overflow policy) : capacity_(capacity), policy_(policy) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Returns false when the new element was dropped (DropNew on a full queue).
  bool push(T value) {
    {
      MutexLock g(mu_);
      if (items_.size() >= capacity_) {
        if (policy_ == Overflow::DropNew) return false;
        items_.pop_front();
      }
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for an element; nullopt when stop was requested.
  std::optional<T> pop(std::stop_token st) {
    MutexLock lk(mu_);
    if (!cv_.wait(lk, st, [&]() REQUIRES(mu_) { return !items_.empty(); })) return std::nullopt;
    return take();
  }

  // Waits at most `timeout`; nullopt on time-out or stop.
  template <typename Rep, typename Period>
  std::optional<T> pop_for(std::stop_token st, std::chrono::duration<Rep, Period> timeout) {
    MutexLock lk(mu_);
    if (!cv_.wait_for(lk, st, timeout, [&]() REQUIRES(mu_) { return !items_.empty(); })) return std::nullopt;
    return take();
  }

  std::optional<T> try_pop() {
    MutexLock lk(mu_);
    if (items_.empty()) return std::nullopt;
    return take();
  }

  size_t size() const {
    MutexLock g(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  T take() REQUIRES(mu_) {
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const size_t capacity_;
  const Overflow policy_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
};

}  // namespace tavrin
