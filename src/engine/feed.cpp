// The changes feed's rule.
#include "engine/feed.h"

#include <algorithm>

#include "engine/values.h"

namespace tavrin {

namespace {

bool moving_top(const std::string& key) { return key == "serverTime" || key == "timeLeftMs"; }

void append_member(std::string& out, const std::string& key, const json& value) {
  out += compact(json(key));
  out += ':';
  out += compact(value);
  out += ',';
}

// Members of the snapshot's ms counters, read leniently: a member that is
// missing or not an integer counts as absent.
std::optional<int64_t> int_member(const json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::string str_member(const json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Milliseconds until a count-down value `left` (ms, shown rounded up to whole
// seconds) shows another second.
int64_t until_next_down(int64_t left) { return (left - 1) % 1000 + 1; }
// The same for an elapsed value (ms, shown rounded down, never below 0).
int64_t until_next_up(int64_t elapsed) { return elapsed < 0 ? 1000 - elapsed : 1000 - elapsed % 1000; }

void keep_min(std::optional<int64_t>& best, int64_t v) {
  if (v > 0 && (!best || v < *best)) best = v;
}

}  // namespace

std::string feed_still_text(const json& snap) {
  // Built member by member, so the large still parts (history, the bout's log
  // and records) are encoded where they lie, never copied. The text only has
  // to be equal for equal snapshots; it is not read back.
  std::string out;
  if (!snap.is_object()) return compact(snap);
  out.reserve(2048);
  for (const auto& [key, value] : snap.items()) {
    if (moving_top(key)) continue;
    if (key == "connStatus" && value.is_object()) {
      json report = value;
      for (auto& [cat, entry] : report.items()) {
        if (!entry.is_object()) continue;
        auto it = entry.find("lastSeenAgo");
        if (it != entry.end() && !it->is_null()) *it = true;  // seen at some time: the age moves
      }
      append_member(out, key, report);
    } else if (key == "bout" && value.is_object()) {
      out += "\"bout\":{";
      for (const auto& [bkey, bvalue] : value.items()) {
        if (bkey == "timers" && bvalue.is_array()) {
          json timers = bvalue;
          for (auto& t : timers)
            if (t.is_object()) t.erase("timeLeftMs");
          append_member(out, bkey, timers);
        } else {
          append_member(out, bkey, bvalue);
        }
      }
      out += "},";
    } else {
      append_member(out, key, value);
    }
  }
  return out;
}

std::optional<int64_t> feed_next_change_ms(const json& snap) {
  std::optional<int64_t> best;
  const std::string phase = str_member(snap, "phase");
  if (phase == "running" || phase == "rest") {
    if (auto left = int_member(snap, "timeLeftMs"); left && *left > 0) {
      keep_min(best, until_next_down(*left));
      if (str_member(snap, "countMode") == "countup")
        if (auto total = int_member(snap, "totalTime"))
          keep_min(best, until_next_up(sat_sub(sat_mul(*total, 1000), *left)));
    }
  }
  if (snap.is_object()) {
    auto bout = snap.find("bout");
    if (bout != snap.end() && bout->is_object()) {
      auto timers = bout->find("timers");
      if (timers != bout->end() && timers->is_array()) {
        for (const json& t : *timers) {
          if (str_member(t, "state") != "running") continue;
          const auto left = int_member(t, "timeLeftMs");
          if (!left || *left <= 0) continue;
          keep_min(best, until_next_down(*left));
          if (str_member(t, "mode") == "up")
            if (auto length = int_member(t, "lengthMs")) keep_min(best, until_next_up(sat_sub(*length, *left)));
        }
      }
      auto undo = bout->find("undo");
      const auto now = int_member(snap, "serverTime");
      if (undo != bout->end() && now)
        if (auto expires = int_member(*undo, "expiresTs")) keep_min(best, sat_sub(*expires, *now));
    }
  }
  return best;
}

bool ChangesFeed::offer(const json& snap, double now_s, double heartbeat_s) {
  std::string still = feed_still_text(snap);
  // Steady seconds are large doubles: a heartbeat due at exactly its period
  // must not be missed by a rounding error of the subtraction.
  constexpr double kSlack = 1e-6;
  const bool due = !last_still_ || *last_still_ != still || !last_sent_s_ ||
                   now_s - *last_sent_s_ >= heartbeat_s - kSlack;
  if (!due) return false;
  last_still_ = std::move(still);
  last_sent_s_ = now_s;
  return true;
}

void ChangesFeed::reset() {
  last_still_.reset();
  last_sent_s_.reset();
}

}  // namespace tavrin
