// Time sources. The calendar time the service reasons about (deadlines,
// serverTime, activity and heartbeat times) is read through the Service's
// Clock, so tests can drive it: a fake clock makes a 300-second round end in
// microseconds.
//
// wall_ms() is the calendar clock in whole milliseconds since 1970, for what
// the state and the snapshot show (deadlines, serverTime); wall_s() the same
// in seconds with fraction. steady() is a monotonic clock for every age and
// duration the service measures (activity of pages, heartbeat, last seen),
// so a step of the calendar clock (an NTP sync) changes none of them; the send
// limits, sleeps and time limits of the workers and dialogs read
// std::chrono::steady_clock directly. Implementations are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tavrin {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t wall_ms() const = 0;
  virtual double wall_s() const = 0;
  virtual std::chrono::steady_clock::time_point steady() const = 0;
  // steady() in seconds with fraction; never 0 for a real reading.
  double steady_s() const { return std::chrono::duration<double>(steady().time_since_epoch()).count(); }
};

class SystemClock final : public Clock {
 public:
  int64_t wall_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  double wall_s() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to. Starts at a fixed calendar time.
// advance_ms() moves both clocks; step_wall_ms() and set_ms() move only the
// calendar clock, as an NTP sync or the user setting the time would.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_ms = 1'700'000'000'000) : ms_(start_ms), steady_ms_(start_ms) {}
  int64_t wall_ms() const override { return ms_.load(); }
  double wall_s() const override { return static_cast<double>(ms_.load()) / 1000.0; }
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms_.load()));
  }
  void advance_ms(int64_t d) {
    steady_ms_.fetch_add(d);
    ms_.fetch_add(d);
  }
  void step_wall_ms(int64_t d) { ms_.fetch_add(d); }
  void set_ms(int64_t v) { ms_.store(v); }

 private:
  std::atomic<int64_t> ms_;
  std::atomic<int64_t> steady_ms_;
};

std::shared_ptr<Clock> system_clock();

}  // namespace tavrin
