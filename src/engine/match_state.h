// The match state: the one authoritative record of the bout, in memory only.
// Guarded by Service::LOCK (re-entrant); every read or write happens under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_text.h"

namespace tavrin {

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

struct MatchState {
  std::string phase = "ready";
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
  std::optional<std::string> prePausePhase;
  bool exportEnabled = false;
  std::vector<std::string> exportFormats;
  std::string countMode = "countdown";
  bool advMode = false;
  Corner coinA{"Coin Rouge", "#E24B4A"};
  Corner coinB{"Coin Bleu", "#64b5f6"};
  std::optional<int64_t> coinsTs;
};

}  // namespace tavrin
