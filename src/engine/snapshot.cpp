// The snapshot: the one view of the match state that every client receives.
#include <cstdio>

#include "engine/engine.h"
#include "engine/values.h"
#include "live/ws_service.h"
#include "relay/relay_client.h"
#include "util/files.h"

namespace tavrin {

int64_t ms(const Service& svc) { return svc.clock->wall_ms(); }

std::string sse_event(const json& snap) {
  std::string text = spaced(snap);
  std::string event;
  event.reserve(text.size() + 8);
  event += "data: ";
  event += text;
  event += "\n\n";
  return event;
}

std::string fmt(int64_t seconds) {
  // Floor division, so a (never expected) negative count still reads sensibly.
  int64_t m = seconds / 60, s = seconds % 60;
  if (s < 0) {
    s += 60;
    m -= 1;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(m), static_cast<long long>(s));
  return buf;
}

namespace {

// Appends a member without the duplicate-key scan of operator[]: every key
// of the snapshot is written exactly once, in order.
inline void put(json::object_t& o, const char* key, json value) { o.emplace_back(key, std::move(value)); }

json corner_json(const Corner& c) {
  json j = json::object();
  auto& o = j.get_ref<json::object_t&>();
  o.reserve(5);
  put(o, "name", c.name);
  put(o, "color", c.color);
  put(o, "pts", c.pts);
  put(o, "warn", c.warn);
  put(o, "pen", c.pen);
  return j;
}

}  // namespace

json snapshot(Service& svc) {
  // Values owned by other modules, readable from any thread: read before LOCK
  // so that LOCK is held only while the match state is copied.
  std::string export_dir = absolute_normalised(svc.export_dir());
  std::string tunnel_status = "stopped", tunnel_url;
  if (svc.tunnel_mgr) {
    tunnel_status = svc.tunnel_mgr->status();
    std::string url = svc.tunnel_mgr->public_url();
    if (!url.empty()) tunnel_url = url + "?tok=" + svc.CONTROL_TOKEN;
  }

  json snap = json::object();
  auto& o = snap.get_ref<json::object_t&>();
  o.reserve(29);
  {
    std::lock_guard<std::recursive_mutex> g(svc.LOCK);
    const MatchState& st = svc.st;
    const int64_t now = ms(svc);

    int64_t r = 0;  // remaining time, ms, never negative
    if (st.phase == "paused") {
      r = st.pausedRemainingMs.value_or(0);
    } else if (st.phase == "running" || st.phase == "rest") {
      r = sat_sub(st.phaseEndTs, now);
    } else if (st.phase == "ready") {
      r = sat_mul(st.totalTime, 1000);
    }
    if (r < 0) r = 0;
    const int64_t time_left = r / 1000 + (r % 1000 != 0 ? 1 : 0);
    int64_t shown = time_left;
    if (st.countMode == "countup" && (st.phase == "running" || st.phase == "rest" || st.phase == "paused")) {
      shown = sat_sub(sat_mul(st.totalTime, 1000), r) / 1000;
      if (shown < 0) shown = 0;
    }
    const int64_t minutes = shown / 60, seconds = shown % 60;

    put(o, "phase", st.phase);
    put(o, "currentRound", st.currentRound);
    put(o, "totalRounds", st.totalRounds);
    put(o, "roundDuration", st.roundDuration);
    put(o, "restDuration", st.restDuration);
    put(o, "totalTime", st.totalTime);
    put(o, "timeLeftMs", r);
    put(o, "timeLeft", time_left);
    put(o, "minutes", minutes);
    put(o, "seconds", seconds);
    put(o, "display", fmt(shown));
    put(o, "countMode", st.countMode);
    put(o, "timerColor", st.timerColor);
    put(o, "timerFont", st.timerFont);
    put(o, "bgType", st.bgType);
    put(o, "bgColor", st.bgColor);
    json history = json::array();
    auto& h = history.get_ref<json::array_t&>();
    h.reserve(st.history.size());
    for (const auto& e : st.history) {
      json entry = json::object();
      auto& eo = entry.get_ref<json::object_t&>();
      eo.reserve(3);
      put(eo, "label", e.label);
      put(eo, "duration", e.duration);
      put(eo, "type", e.type);
      h.push_back(std::move(entry));
    }
    put(o, "history", std::move(history));
    put(o, "finished", st.finished);
    put(o, "serverTime", now);
    put(o, "exportEnabled", st.exportEnabled);
    put(o, "exportFormats", st.exportFormats);
    put(o, "exportDir", std::move(export_dir));
    put(o, "exportActive", st.exportEnabled && !st.exportFormats.empty());
    put(o, "vpsHost", svc.VPS_HOST);
    put(o, "tunnelStatus", std::move(tunnel_status));
    put(o, "tunnelUrl", std::move(tunnel_url));
    put(o, "coinsTs", st.coinsTs.value_or(0));
    json coins = json::object();
    auto& co = coins.get_ref<json::object_t&>();
    put(co, "A", corner_json(st.coinA));
    put(co, "B", corner_json(st.coinB));
    put(o, "coins", std::move(coins));
    // The connection report takes ws_lock; LOCK before ws_lock is the order.
    put(o, "connStatus", ws_connection_status(svc));
  }
  return snap;
}

}  // namespace tavrin
