// The list of actions in a bout's record: what each action read, with its
// time, within bounds that no sender can grow past.
//
// Each entry keeps only the parameters its action reads (unknown ones are
// dropped, a queue's content is noted by its size), and an entry whose
// parameters still take more than kActionEntryMax bytes keeps their size
// only. The whole list holds at most kActionLogMaxEntries entries and
// kActionLogMaxBytes bytes of parameters; past either bound the oldest
// entries are folded into one summary entry at its head (action
// "summarised": how many, from when to when, how many of each action). The
// result and the rounds and rests are kept elsewhere in the record and are
// never summarised. Pure; the caller holds the state's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/card.h"
#include "util/json_text.h"

namespace tavrin {

inline constexpr size_t kActionEntryMax = 4096;
inline constexpr size_t kActionLogMaxEntries = 1000;
inline constexpr size_t kActionLogMaxBytes = 128 * 1024;
// The action name of the summary entry (no action of the vocabulary).
inline constexpr const char* kSummaryAction = "summarised";

// The parameters `action` reads, from its cleaned parameters: a corner's
// members only, a queue by its size.
json logged_params(const std::string& action, const json& params);

// Appends one action to the log, then keeps the log within its bounds.
void log_action(BoutLog& log, int64_t ts, const std::string& action, const json& params);

// Keeps the log within its bounds (for a log read back from a file too).
void bound_action_log(BoutLog& log);

// The bytes an entry's parameters count for, in their compact encoding.
size_t logged_bytes(const json& params);

}  // namespace tavrin
