// Judging at the ring: the bout's rule set, the judges' 10-point-must
// scorecards, the referee's deductions, the knockdowns, and the decision
// worked out from the cards.
//
// A card is a secret of its judge and the operator until the decision is
// announced: the snapshot (judging_json) tells which judges handed in which
// rounds, never the points; cards_json gives the points to whoever may see
// them (the caller decides who). Pure over a MatchState; the caller owns the
// state's lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/json_text.h"

namespace tavrin {

struct MatchState;

inline constexpr const char* RULES_POINTS = "points";
inline constexpr const char* RULES_TEN_POINT_MUST = "10-point-must";
// The most judges a bout takes (the first ones made).
inline constexpr size_t kJudgesMax = 5;

struct JudgeRef {
  std::string id;    // the judge device's id
  std::string name;
};

struct JudgeCard {
  int64_t a = 0;
  int64_t b = 0;
  int64_t ts = 0;
};

struct JudgeTotal {
  std::string judge;  // id
  std::string name;
  int64_t a = 0;
  int64_t b = 0;
};

// The decision of the cards. kind: "unanimous", "split", "majority" (a
// winner), or "unanimousDraw", "majorityDraw", "splitDraw"; winner "A", "B"
// or "" for a draw.
struct Decision {
  std::string kind;
  std::string winner;
  std::vector<JudgeTotal> totals;
};

struct JudgingState {
  std::string system = RULES_POINTS;
  std::vector<JudgeRef> panel;  // the bout's judges, in the order they were made
  std::map<std::string, std::map<int64_t, JudgeCard>> cards;  // judge id -> round -> card
  std::set<int64_t> locked;                                   // rounds whose cards are final
  std::map<int64_t, std::array<int64_t, 2>> deductions;       // round -> points off A, B
  std::array<int64_t, 2> knockdowns{0, 0};                    // A, B, the whole bout
  std::optional<Decision> decision;                           // announced
};

// The decision for the cards' totals (one total per judge); nullopt without judges.
std::optional<Decision> decide(const std::vector<JudgeTotal>& totals);

// The last round whose end has come (0 before the first one ends).
int64_t rounds_fought(const MatchState& st);

// The action names handled here.
bool is_judging_action(const std::string& action);

// Applies a judging action with cleaned parameters. `judge` is the id of the
// judge device that sent it ("" when the sender is no judge): a scorecard is
// taken only from a judge of the bout, for a round fought and not locked.
// Anything else changes nothing.
void do_judging_action(MatchState& st, int64_t now, const std::string& action, const json& params,
                       const std::string& judge);

// A new bout: the cards, deductions, knockdowns and decision go; the rule
// set and the panel stay.
void new_bout_judging(JudgingState& j);

// bout.judging: {"system","judges":[{"id","name","rounds":[n,...]}],
// "decision":null|{"kind","winner","totals":[{"judge","name","A","B"}]},
// "locked":[n,...],"deductions":[{"round","A","B"}]}. No points of a card
// before the decision.
json judging_json(const MatchState& st);
// bout.knockdowns: {"A":n,"B":n}.
json knockdowns_json(const MatchState& st);

// The cards with their points: every judge's (judge empty), or one judge's.
// {"system","rounds":n,"locked":[...],"judges":[{"id","name","cards":[{"round","A","B"}]}]}
json cards_json(const MatchState& st, const std::string& judge = {});

}  // namespace tavrin
