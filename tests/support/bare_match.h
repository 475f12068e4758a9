// A bare match for the clock engine's core: a MatchState and a fake time in
// milliseconds, with no folder, no thread and no Service. Actions go through
// the same steps as in the service (name check, cleaning, the action), minus
// the lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/actions.h"
#include "engine/phase.h"
#include "engine/snapshot.h"

namespace tavrin::test {

inline constexpr int64_t kBareT0 = 1'700'000'000'000;

struct BareMatch {
  MatchState st;
  int64_t now = kBareT0;

  // The action message as apply_action takes it; a failed action keeps what it
  // had changed.
  ActionOutcome act(const json& msg) { return act_as("", msg); }
  // The same, sent by the device `device`.
  ActionOutcome act_as(const std::string& device, const json& msg) {
    const json action = msg.is_object() && msg.contains("action") ? msg["action"] : json("");
    const std::string* name = action_name(action);
    if (!name) return {};
    try {
      return do_action(st, now, *name, validate_params(msg), device);
    } catch (...) {
      return {};
    }
  }
  void step() { tick(st, now); }
  void advance(int64_t ms) { now += ms; }
  json snap(SnapshotInputs in = {}) const { return snapshot(st, now, std::move(in)); }
  std::vector<std::string> labels() const {
    std::vector<std::string> l;
    for (const auto& h : st.history) l.push_back(h.label + " " + h.duration + " " + h.type);
    return l;
  }
};

}  // namespace tavrin::test
