// The match state: the one authoritative record of the bout, in memory only.
// A plain value: the clock engine's core (phase.h, actions.h, snapshot.h)
// works on one with a time in milliseconds. The Service's copy is guarded by
// the LOCK of the Service's Match (re-entrant, server/match.h); every read or
// write of it happens under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/card.h"
#include "engine/graphics.h"
#include "engine/judging.h"
#include "engine/ring.h"
#include "util/json_text.h"

namespace tavrin {

// The phases of the match; their texts appear only in the snapshot.
enum class Phase { Ready, Running, Paused, Rest, Ended };

constexpr const char* phase_name(Phase p) {
  switch (p) {
    case Phase::Ready: return "ready";
    case Phase::Running: return "running";
    case Phase::Paused: return "paused";
    case Phase::Rest: return "rest";
    case Phase::Ended: return "ended";
  }
  return "ready";
}

struct Corner {
  std::string name;
  std::string color;
  int64_t pts = 0;
  int64_t warn = 0;
  int64_t pen = 0;
};

struct HistoryEntry {
  std::string label;     // "Round 2" or "Repos"
  std::string duration;  // MM:SS of the configured length when the phase ended
  std::string type;      // "combat" or "rest"
};

// A change an action asked for and was refused because of who sent it (a
// new export folder from a device other than the operator's machine, or an
// action outside the sending device's role).
// Shown to every page for REFUSAL_SHOWN_MS, so the sender learns why nothing
// changed and the operator that someone tried.
struct Refusal {
  std::string action;  // "export" or "exportConfig"; any action for "role"
  std::string param;   // "exportDir", or "role" (the whole action was refused)
  std::string road;    // "lan", "relay" or "control" ("local" for a device key on the operator's machine)
  int64_t ts = 0;
};
inline constexpr int64_t REFUSAL_SHOWN_MS = 10000;

struct MatchState {
  Phase phase = Phase::Ready;
  int64_t currentRound = 1;
  int64_t totalRounds = 3;
  int64_t roundDuration = 300;
  int64_t restDuration = 60;
  int64_t totalTime = 300;
  // Styling fields hold whatever JSON value the style action stored.
  json timerColor = "#ffffff";
  json timerFont = "'Segoe UI', system-ui, sans-serif";
  json bgType = "color";
  json bgColor = "#000000";
  std::vector<HistoryEntry> history;
  bool finished = false;
  int64_t phaseEndTs = 0;
  std::optional<int64_t> pausedRemainingMs;
  int64_t flashEndTs = 0;
  std::optional<Phase> prePausePhase;
  bool exportEnabled = false;
  std::vector<std::string> exportFormats;
  std::string countMode = "countdown";
  bool advMode = false;
  Corner coinA{"Coin Rouge", "#E24B4A"};
  Corner coinB{"Coin Bleu", "#64b5f6"};
  std::optional<int64_t> coinsTs;
  RingState ring;
  // The card: queue, bout number, the bout record, the recovery offer.
  CardState card;
  std::optional<Refusal> refused;  // the last refused change (bout.refused)
  // The broadcast graphics (bout.graphics): the operator's settings, not the bout's.
  GraphicsSettings graphics;
  // The rule set, the judges' cards, the knockdowns and the decision.
  JudgingState judging;
};

}  // namespace tavrin
