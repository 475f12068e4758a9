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
      std::lock_guard<std::mutex> g(mu_);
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
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait(lk, st, [&] { return !items_.empty(); })) return std::nullopt;
    return take(lk);
  }

  // Waits at most `timeout`; nullopt on time-out or stop.
  template <typename Rep, typename Period>
  std::optional<T> pop_for(std::stop_token st, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, st, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return take(lk);
  }

  std::optional<T> try_pop() {
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.empty()) return std::nullopt;
    return take(lk);
  }

  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  T take(std::unique_lock<std::mutex>&) {
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const size_t capacity_;
  const Overflow policy_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
};

}  // namespace tavrin
