// The load sample of "/api/perf": the service's own CPU share and resident
// memory, measured over a short window by a thread of its own so that a slow
// measurement never holds the request past its wait.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/procstat.h"
#include "platform/thread.h"
#include "routes/core_routes.h"
#include "util/mutex.h"

namespace tavrin {

namespace {

double round1(double v) { return std::round(v * 10.0) / 10.0; }

json failed_sample(const std::string& error) {
  json o = json::object();
  o["cpu_pct"] = nullptr;
  o["ram_mb"] = nullptr;
  o["error"] = error;
  return o;
}

// One measurement of the own process over `window`.
json measure(std::chrono::milliseconds window) {
  CpuTime c0 = process_cpu_time();
  auto t0 = std::chrono::steady_clock::now();
  if (!c0.micros) return failed_sample(c0.error);
  std::this_thread::sleep_for(window);
  CpuTime c1 = process_cpu_time();
  auto t1 = std::chrono::steady_clock::now();
  if (!c1.micros) return failed_sample(c1.error);
  Resident rss = process_resident_bytes();
  if (!rss.bytes) return failed_sample(rss.error);
  double wall_us = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
  if (wall_us <= 0) return failed_sample("empty measuring window");
  json o = json::object();
  o["cpu_pct"] = round1(static_cast<double>(*c1.micros - *c0.micros) * 100.0 / wall_us);
  o["ram_mb"] = round1(static_cast<double>(*rss.bytes) / 1048576.0);
  return o;
}

// The hand-off between one request and its measuring thread. Both hold it, so
// it stays valid for a thread that finishes after the request gave up.
struct SampleSlot {
  Mutex mu;
  std::condition_variable_any cv;
  std::optional<json> sample GUARDED_BY(mu);
};

}  // namespace

void route_perf(Handler& h, const Request& req) {
  json answer;
  if (!process_metrics_available()) {
    answer = json::object();
    answer["cpu_pct"] = nullptr;
    if (auto kib = process_peak_rss_kib()) answer["ram_mb"] = round1(static_cast<double>(*kib) / 1024.0);
    else answer["ram_mb"] = nullptr;
  } else {
    auto slot = std::make_shared<SampleSlot>();
    const auto window = h.svc.settings.perf_window;
    try {
      // The thread touches only the slot, never the Service, and ends after
      // its one measurement whether or not the request still waits.
      std::thread([slot, window] {
        set_thread_name("perf-sample");
        json s;
        try {
          s = measure(window);
        } catch (const std::exception& e) {
          s = failed_sample(e.what());
        } catch (...) {
          s = failed_sample("measurement failed");
        }
        {
          MutexLock g(slot->mu);
          slot->sample = std::move(s);
        }
        slot->cv.notify_all();
      }).detach();
      MutexLock lk(slot->mu);
      if (slot->cv.wait_for(lk, h.svc.settings.perf_wait, [&]() REQUIRES(slot->mu) { return slot->sample.has_value(); }))
        answer = std::move(*slot->sample);
      else
        answer = failed_sample("");
    } catch (const std::system_error& e) {
      answer = failed_sample(e.what());
    }
  }
  h.json_response(req, spaced(answer));
}

}  // namespace tavrin
