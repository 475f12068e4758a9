// The snapshot of the match state.
#include "engine/snapshot.h"

#include "engine/phase.h"
#include "engine/values.h"

namespace tavrin {

namespace {

// Appends a member without the duplicate-key scan of operator[]: every key
// of the snapshot is written exactly once, in order.
inline void put(json::object_t& o, const char* key, json value) { o.emplace_back(key, std::move(value)); }

// Uses the same append as the snapshot itself, so the order of these calls is the order of the
// members.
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

std::string sse_event(const json& snap) {
  std::string text = spaced(snap);
  std::string event;
  // The 8 spare bytes hold the six of "data: " and the two line feeds that end the event.
  event.reserve(text.size() + 8);
  event += "data: ";
  event += text;
  event += "\n\n";
  return event;
}

// Takes the inputs by value, so their strings and the report are moved into the result instead of
// copied. A member added here changes the 29 in the reserve and in the header.
json snapshot(const MatchState& st, int64_t now, SnapshotInputs in) {
  json snap = json::object();
  auto& o = snap.get_ref<json::object_t&>();
  o.reserve(29);
  {
    // A paused clock has its remainder stored, a running or rest clock derives it from the
    // deadline, and a ready one shows the full time. Any other phase keeps 0.
    int64_t r = 0;  // remaining time, ms, never negative
    if (st.phase == Phase::Paused) {
      r = st.pausedRemainingMs.value_or(0);
    } else if (st.phase == Phase::Running || st.phase == Phase::Rest) {
      r = sat_sub(st.phaseEndTs, now);
    } else if (st.phase == Phase::Ready) {
      r = sat_mul(st.totalTime, 1000);
    }
    if (r < 0) r = 0;
    // Rounds up, so the count reaches 0 only when no time is left: 59,001 ms gives 60, 59,000 ms
    // gives 59.
    const int64_t time_left = r / 1000 + (r % 1000 != 0 ? 1 : 0);
    int64_t shown = time_left;
    // Counting up shows whole seconds elapsed, rounded down. With totalTime 180 and 59,001 ms
    // left, 120,999 ms have passed and 120 is shown, which with a timeLeft of 60 still adds up to
    // 180.
    if (st.countMode == "countup" &&
        (st.phase == Phase::Running || st.phase == Phase::Rest || st.phase == Phase::Paused)) {
      shown = sat_sub(sat_mul(st.totalTime, 1000), r) / 1000;
      // More time left than totalTime would give a negative elapsed time; it shows as 0.
      if (shown < 0) shown = 0;
    }
    // Minutes are not split into hours: 3,700 s gives 61 and 40.
    const int64_t minutes = shown / 60, seconds = shown % 60;

    put(o, "phase", phase_name(st.phase));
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
    put(o, "exportDir", std::move(in.export_dir));
    put(o, "exportActive", st.exportEnabled && !st.exportFormats.empty());
    put(o, "vpsHost", std::move(in.vps_host));
    put(o, "tunnelStatus", relay_status_name(in.relay_status));
    put(o, "tunnelUrl", std::move(in.tunnel_url));
    put(o, "coinsTs", st.coinsTs.value_or(0));
    json coins = json::object();
    auto& co = coins.get_ref<json::object_t&>();
    put(co, "A", corner_json(st.coinA));
    put(co, "B", corner_json(st.coinB));
    put(o, "coins", std::move(coins));
    put(o, "connStatus", std::move(in.conn_status));
  }
  return snap;
}

}  // namespace tavrin
