// Named, owned threads.
//
// Worker wraps std::jthread: it names the OS thread (so `top -H` shows it),
// catches everything that escapes the body (logged to stderr with the thread's
// name) and requests stop and joins on destruction. NativeThread starts a
// thread with a chosen stack size, for the one-per-connection threads.
#pragma once

#include <pthread.h>

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace tavrin {

// Sets the calling thread's OS name (at most 15 characters are kept).
void set_thread_name(const std::string& name);

class Worker {
 public:
  Worker() = default;
  Worker(std::string name, std::function<void(std::stop_token)> body);
  Worker(Worker&&) = default;
  Worker& operator=(Worker&&) = default;
  ~Worker() { stop(); }

  void request_stop() { if (t_.joinable()) t_.request_stop(); }
  // Idempotent.
  void stop() {
    if (t_.joinable()) { t_.request_stop(); t_.join(); }
  }
  bool running() const { return t_.joinable(); }
  std::stop_token token() const { return t_.get_stop_token(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::jthread t_;
};

// A joinable thread with its own stack size. The destructor joins.
class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(size_t stack_bytes, std::function<void()> body);
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  NativeThread(NativeThread&& o) noexcept : tid_(o.tid_), started_(o.started_) { o.started_ = false; }
  NativeThread& operator=(NativeThread&& o) noexcept {
    if (this != &o) {
      join();
      tid_ = o.tid_;
      started_ = o.started_;
      o.started_ = false;
    }
    return *this;
  }
  ~NativeThread() { join(); }
  void join();
  bool started() const { return started_; }

 private:
  pthread_t tid_{};
  bool started_ = false;
};

}  // namespace tavrin
