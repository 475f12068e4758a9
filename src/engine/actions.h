// The control actions: the one way an operator changes the match.
//
// Pure over a MatchState and a wall-clock time in milliseconds. An action that
// needs something outside the match state (a new export folder) says so in its
// outcome; the caller does it. Any thread; the caller owns the state's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "engine/match_state.h"
#include "util/json_text.h"

namespace tavrin {

// The 13 action names: the 12 of the vocabulary and "score".
extern const std::set<std::string> VALID_ACTIONS;

// The action's name when `action` is a text of the vocabulary, else nullptr.
const std::string* action_name(const json& action);

// The cleaned parameters: long keys and texts dropped, arrays kept with their
// short texts only, objects dropped except "coins". Needs no lock.
json validate_params(const json& params);

// What the caller must do after an action.
struct ActionOutcome {
  std::optional<std::string> export_dir;  // change the export folder to this (trimmed, not blank)
};

// Applies one action with cleaned parameters. Throws when a parameter of an
// unusable kind ends the action; the changes made up to there stay.
ActionOutcome do_action(MatchState& st, int64_t now, const std::string& action, const json& params);

}  // namespace tavrin
