// The phase machine and the tick loop that drives it.
#include <stdexcept>

#include "engine/engine.h"
#include "live/ws_service.h"
#include "relay/relay_client.h"
#include "engine/values.h"

namespace tavrin {

namespace {
constexpr int64_t kFlashMs = 3000;

int64_t deadline_after(int64_t now, int64_t seconds) {
  auto span = checked_mul(seconds, 1000);
  auto end = span ? checked_add(now, *span) : std::nullopt;
  if (!end) throw std::overflow_error("deadline out of range");
  return *end;
}
}  // namespace

void start_round(Service& svc) {
  MatchState& st = svc.st;
  const int64_t end = deadline_after(ms(svc), st.roundDuration);  // before any change
  st.phase = "running";
  st.totalTime = st.roundDuration;
  st.phaseEndTs = end;
  st.finished = false;
}

void start_rest(Service& svc) {
  MatchState& st = svc.st;
  const int64_t end = deadline_after(ms(svc), st.restDuration);
  st.phase = "rest";
  st.totalTime = st.restDuration;
  st.phaseEndTs = end;
}

void tick(Service& svc) {
  MatchState& st = svc.st;
  const int64_t now = ms(svc);
  if (st.phase == "running") {
    if (st.phaseEndTs <= now) {
      st.phase = "ended";
      st.flashEndTs = sat_add(now, kFlashMs);
      st.finished = false;
      st.history.push_back({"Round " + std::to_string(st.currentRound), fmt(st.roundDuration), "combat"});
    }
  } else if (st.phase == "rest") {
    if (st.phaseEndTs <= now) {
      st.phase = "ready";
      st.currentRound += 1;
      st.totalTime = st.roundDuration;
      st.history.push_back({"Repos", fmt(st.restDuration), "rest"});
    }
  } else if (st.phase == "ended" && !st.finished) {
    if (now >= st.flashEndTs) {
      if (st.currentRound < st.totalRounds) {
        if (st.restDuration > 0) {
          start_rest(svc);
        } else {
          st.phase = "ready";
          st.currentRound += 1;
          st.totalTime = st.roundDuration;
        }
      } else {
        st.finished = true;
      }
    }
  }
  // "ready", "paused" and a finished "ended" stand still.
}

void ws_broadcast(Service& svc, Payload payload) {
  svc.bcast_q.push(payload);
  // While the relay link is not active its push worker only drops what it
  // takes; not offering the payload spares that thread 30 wake-ups a second.
  if (!svc.settings.idle_when_unobserved || svc.tunnel_mgr->status() == "active")
    svc.relay_q.push(std::move(payload));
}

bool TickLoop::pass() {
  try {
    bool exporting;
    {
      std::lock_guard<std::recursive_mutex> g(svc_.LOCK);
      tick(svc_);
      exporting = svc_.st.exportEnabled && !svc_.st.exportFormats.empty();
    }
    // Nobody reads what this pass would publish: no page, no relay link, no
    // export. The phase machine has stepped; building and queueing a snapshot
    // for consumers that would only drop it is skipped, so a console left
    // open and unwatched costs next to nothing.
    idle_ = svc_.settings.idle_when_unobserved && !exporting && ws_page_count(svc_) == 0 &&
            svc_.sse_feed.readers() == 0 && svc_.tunnel_mgr->status() != "active";
    if (idle_) {
      prev_data_.reset();  // the first pass with a consumer publishes at once
      return true;
    }
    json snap = snapshot(svc_);
    std::string bytes = compact(snap);
    const double now_s = svc_.clock->steady_s();  // the heartbeat is a duration
    if (!prev_data_ || *prev_data_ != bytes || now_s - last_hb_ts_ >= svc_.settings.heartbeat_s) {
      // The event streams get the same snapshot in their own encoding, once
      // for all of them.
      if (svc_.sse_feed.readers() > 0) svc_.sse_feed.publish(std::make_shared<const std::string>(sse_event(snap)));
      auto payload = std::make_shared<const std::string>(std::move(bytes));
      ws_broadcast(svc_, payload);
      prev_data_ = std::move(payload);
      last_hb_ts_ = now_s;
    }
    const json& formats = snap["exportFormats"];
    if (snap["exportEnabled"].get<bool>() && !formats.empty()) {
      const int64_t sec = snap["seconds"].get<int64_t>();
      if (!last_exp_sec_ || *last_exp_sec_ != sec) {
        last_exp_sec_ = sec;
        svc_.export_q.push(std::make_shared<const json>(std::move(snap)));  // a full queue drops it
      }
    }
    return true;
  } catch (...) {
    return false;  // a failed pass is skipped silently
  }
}

Settings::ms next_pass_delay(Service& svc, bool idle) {
  const Settings::ms period = idle ? svc.settings.idle_tick_period : svc.settings.tick_period;
  std::optional<int64_t> deadline;
  int64_t now;
  {
    std::lock_guard<std::recursive_mutex> g(svc.LOCK);
    const MatchState& st = svc.st;
    now = ms(svc);
    if (st.phase == "running" || st.phase == "rest") deadline = st.phaseEndTs;
    else if (st.phase == "ended" && !st.finished) deadline = st.flashEndTs;
  }
  if (!deadline) return period;
  const int64_t left = sat_sub(*deadline, now);
  if (left >= period.count()) return period;
  // At least 1 ms: the step at the deadline itself needs the clock to reach it.
  return Settings::ms(left < 1 ? 1 : left);
}

void tick_loop(Service& svc, std::stop_token stop) {
  TickLoop loop(svc);
  while (!stop.stop_requested()) {
    const bool ok = loop.pass();
    Settings::ms delay = svc.settings.tick_period;
    if (ok) {
      try {
        delay = next_pass_delay(svc, loop.idle());
      } catch (...) {
      }
    }
    std::unique_lock<std::mutex> lk(svc.tick_wake_mu);
    svc.tick_wake_cv.wait_for(lk, stop, delay, [&] { return svc.tick_wake; });
    svc.tick_wake = false;
  }
}

}  // namespace tavrin
