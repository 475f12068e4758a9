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

#include "engine/card_ops.h"
#include "engine/match_state.h"
#include "util/json_text.h"

namespace tavrin {

// The action names: the 12 of the vocabulary, "score", the ring's (ring.h),
// the card's (card.h) and the judging ones (judging.h).
extern const std::set<std::string> VALID_ACTIONS;

// The action's name when `action` is a text of the vocabulary, else nullptr.
const std::string* action_name(const json& action);

// The cleaned parameters: long keys and texts dropped, arrays kept with their
// short texts only, objects dropped except "coins"; the card's "items" (an
// array of bouts) and "csv" (a file of up to kImportMax bytes) pass whole, for
// their actions to check. Needs no lock.
json validate_params(const json& params);

// What the caller must do after an action.
struct ActionOutcome {
  std::optional<std::string> export_dir;  // change the export folder to this (trimmed, not blank)
  CardOutcome card;  // a bout record to write, a queue file to save
};

// Applies one action with cleaned parameters, sent by `device` (whose own
// changes its undo takes back); `judge` is the id of the judge device that
// sent it, "" for any other sender (a scorecard is a judge's own). Throws when
// a parameter of an unusable kind ends the action; the changes made up to
// there stay.
ActionOutcome do_action(MatchState& st, int64_t now, const std::string& action, const json& params,
                        const std::string& device = {}, const std::string& judge = {});

}  // namespace tavrin
