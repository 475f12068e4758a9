// The show values: each value a producer puts on screen (the clock, the
// round, the phase, each corner's name and scores, the side timers, the
// result, the next bout) as one short text, taken from a snapshot.
//
// One table for every integration: the value files (fields/<key>.txt), the
// vMix data source and push, the OBS push and the automations' placeholders.
// The keys and their order are fixed; texts meant for reading (the phase, the
// result, the next bout) are in the page's language, "fr" or "en" (any other
// reads as "fr", the default language).
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json_text.h"

namespace tavrin {

// The keys in their order: clock, round, phase, nameA, ptsA, warnA, penA,
// nameB, ptsB, warnB, penB, timerA, timerB, timerN, result, next.
const std::vector<std::string>& show_keys();

struct ShowValues {
  std::vector<std::pair<std::string, std::string>> items;  // in show_keys() order
  // The text of one key; "" for a key that is not one of them.
  const std::string& get(const std::string& key) const;
  bool operator==(const ShowValues& o) const { return items == o.items; }
};

// The values of a snapshot (the members the service publishes, with `bout`).
// A member that is missing or of another type gives an empty text.
ShowValues show_values(const json& snap, const std::string& lang);

// The page's language as the preferences hold it: "en" or "fr".
std::string show_language(const json& prefs);

// Milliseconds until the clock's shown seconds next change, when the round or
// rest clock is running; nullopt while it stands.
std::optional<int64_t> ms_to_clock_move(const json& snap);

}  // namespace tavrin
