// The newest of a series of published texts, shared by any number of readers.
//
// One producer publishes each text once, already encoded; every reader takes
// the same bytes, so the cost of a reader is a pointer copy, never an
// encoding of its own. Each publication has a sequence number (the first is
// 1), so a reader can ask for something newer than what it has. Readers
// announce themselves (join/leave), so the producer publishes only while
// somebody reads. Any thread may call any method.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/mutex.h"

namespace tavrin {

class LatestText {
 public:
  struct Item {
    uint64_t seq = 0;  // 0: nothing published yet
    std::shared_ptr<const std::string> text;
  };

  LatestText() = default;
  LatestText(const LatestText&) = delete;
  LatestText& operator=(const LatestText&) = delete;

  void publish(std::shared_ptr<const std::string> text) {
    {
      MutexLock g(mu_);
      latest_.text = std::move(text);
      ++latest_.seq;
    }
    cv_.notify_all();
  }

  Item latest() const {
    MutexLock g(mu_);
    return latest_;
  }

  // The newest item once its sequence number is above `seq`, waiting at most
  // `limit`; nullopt when nothing newer came in time, or after close().
  std::optional<Item> wait_newer(uint64_t seq, std::chrono::milliseconds limit) const {
    MutexLock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&]() REQUIRES(mu_) { return closed_ || latest_.seq > seq; }) || closed_)
      return std::nullopt;
    return latest_;
  }

  // Wakes every waiting reader; from now on wait_newer returns at once.
  void close() {
    {
      MutexLock g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void join() { readers_.fetch_add(1); }
  void leave() { readers_.fetch_sub(1); }
  size_t readers() const { return readers_.load(); }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  Item latest_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<size_t> readers_{0};
};

}  // namespace tavrin
