// The snapshot: the one view of the match state that every client receives, a
// JSON object of 29 members in a fixed order.
//
// Built from a MatchState, the time `now` (wall clock, ms) and the few values
// of the outside world it shows, passed in as plain values. Pure; the caller
// holds the state's lock while it runs, and nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "engine/match_state.h"
#include "util/json_text.h"

namespace tavrin {

// The relay link's status; its text is shown only in the snapshot.
enum class RelayStatus { Stopped, Connecting, Active, Error };

constexpr const char* relay_status_name(RelayStatus s) {
  switch (s) {
    case RelayStatus::Stopped: return "stopped";
    case RelayStatus::Connecting: return "connecting";
    case RelayStatus::Active: return "active";
    case RelayStatus::Error: return "error";
  }
  return "stopped";
}

// What the snapshot shows of the outside world.
struct SnapshotInputs {
  std::string export_dir;   // absolute and normalised
  std::string vps_host;
  RelayStatus relay_status = RelayStatus::Stopped;
  std::string tunnel_url;   // the public link with its token, or ""
  json conn_status = json::object();  // the connection report
};

// The 29-member snapshot, with serverTime = now.
json snapshot(const MatchState& st, int64_t now, SnapshotInputs in);

// One event of the state stream: "data: ", the snapshot's spaced encoding
// (always one line), and two line feeds.
std::string sse_event(const json& snap);

}  // namespace tavrin
