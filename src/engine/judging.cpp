// Judging at the ring: rule set, scorecards, deductions, knockdowns, decision.
#include "engine/judging.h"

#include "engine/match_state.h"
#include "engine/ring.h"
#include "engine/values.h"

namespace tavrin {

namespace {

// The pointer leads into `params`, so it must not outlive them.
const json* find(const json& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// A missing member and one to_int cannot read both give nullopt; callers that treat them
// differently, as action_knockdown does, check with find first.
std::optional<int64_t> int_param(const json& params, const char* key) {
  const json* v = find(params, key);
  return v ? to_int(*v) : std::nullopt;
}

// 0 for A, 1 for B, -1 for anything else.
int corner_index(const json& params) {
  const json* c = find(params, "corner");
  if (!c || !c->is_string()) return -1;
  return *c == "A" ? 0 : *c == "B" ? 1 : -1;
}

bool on_panel(const JudgingState& j, const std::string& id) {
  // "" stands for a sender that is no judge, so it must not match even a panel entry with an empty
  // id.
  if (id.empty()) return false;
  for (const JudgeRef& r : j.panel)
    if (r.id == id) return true;
  return false;
}

// A card the 10-point-must system takes: the round's winner 10, the other
// 6 to 10 (10-10 an even round).
bool valid_card(int64_t a, int64_t b) {
  // 10-9 and 10-10 pass; 9-9 fails because nobody has 10, 10-5 because the lower score is under 6,
  // and 11-10 because the higher one is not exactly 10.
  const int64_t hi = a > b ? a : b, lo = a > b ? b : a;
  return hi == 10 && lo >= 6;
}

void action_scorecard(MatchState& st, int64_t now, const json& params, const std::string& judge) {
  JudgingState& j = st.judging;
  if (j.system != RULES_TEN_POINT_MUST || j.decision || !on_panel(j, judge)) return;
  auto round = int_param(params, "round");
  auto a = int_param(params, "A");
  auto b = int_param(params, "B");
  // A round still being fought takes no card, as rounds_fought does not count it yet.
  if (!round || !a || !b || *round < 1 || *round > rounds_fought(st) || j.locked.count(*round)) return;
  if (!valid_card(*a, *b)) return;
  // A judge's second card for the same round replaces the first, so a score can be corrected until
  // the round is locked or the decision announced.
  j.cards[judge][*round] = JudgeCard{*a, *b, now};
}

// Locking a round twice is harmless, as `locked` is a set. Within this code only new_bout_judging
// opens locked rounds again.
void action_lock_round(MatchState& st, const json& params) {
  auto round = int_param(params, "round");
  if (!round || *round < 1 || *round > rounds_fought(st)) return;
  st.judging.locked.insert(*round);
}

void action_deduction(MatchState& st, const json& params) {
  JudgingState& j = st.judging;
  const int c = corner_index(params);
  auto round = int_param(params, "round");
  auto points = int_param(params, "points");
  // The limit is totalRounds, not rounds_fought, so points can be taken off during the round
  // itself. Once the decision stands, its totals are fixed and deductions are refused.
  if (c < 0 || !round || !points || *round < 1 || *round > st.totalRounds || *points < 0 || *points > 10 || j.decision)
    return;
  auto& d = j.deductions[*round];
  // The points replace the corner's earlier value for the round and are not added to it: sending 1
  // and then 2 leaves 2 off.
  d[static_cast<size_t>(c)] = *points;
  // Sending 0 takes a deduction back, and a round with nothing off either corner leaves the map,
  // so judging_json does not list it. `d` refers into the map and must not be used after the
  // erase.
  if (d[0] == 0 && d[1] == 0) j.deductions.erase(*round);
}

void action_knockdown(MatchState& st, const json& params) {
  const int c = corner_index(params);
  if (c < 0) return;
  int64_t delta = 1;
  // Without "delta" one knockdown is added; a "delta" that is present but unreadable or beyond 99
  // either way changes nothing rather than counting as 1.
  if (find(params, "delta")) {
    auto d = int_param(params, "delta");
    if (!d || *d < -99 || *d > 99) return;
    delta = *d;
  }
  int64_t& n = st.judging.knockdowns[static_cast<size_t>(c)];
  // The count stops at 0: with 1 knockdown, a delta of -3 gives 0, not -2.
  n = n + delta < 0 ? 0 : n + delta;
}

// Takes the kinds decide produces; the last return serves "splitDraw".
const char* decision_label(const std::string& kind) {
  if (kind == "unanimous") return "Décision unanime";
  if (kind == "split") return "Décision partagée";
  if (kind == "majority") return "Décision majoritaire";
  if (kind == "unanimousDraw") return "Match nul unanime";
  if (kind == "majorityDraw") return "Match nul majoritaire";
  return "Match nul partagé";
}

// All or nothing: the totals are built aside, and the state changes only once each panel judge has
// a card for each round fought.
void action_announce(MatchState& st, int64_t now) {
  JudgingState& j = st.judging;
  const int64_t fought = rounds_fought(st);
  if (j.system != RULES_TEN_POINT_MUST || j.panel.empty() || fought < 1 || j.decision) return;
  std::vector<JudgeTotal> totals;
  for (const JudgeRef& r : j.panel) {
    auto cards = j.cards.find(r.id);
    JudgeTotal t{r.id, r.name, 0, 0};
    for (int64_t round = 1; round <= fought; ++round) {
      if (cards == j.cards.end()) return;
      auto card = cards->second.find(round);
      if (card == cards->second.end()) return;  // a card missing: no decision yet
      t.a += card->second.a;
      t.b += card->second.b;
    }
    for (const auto& [round, d] : j.deductions) {
      // Deductions come off every judge's total alike, but one entered for a round not fought does
      // not count. Three 10-9 rounds for A with one point off A turn 30-27 into 29-27.
      if (round > fought) continue;
      t.a -= d[0];
      t.b -= d[1];
    }
    totals.push_back(std::move(t));
  }
  auto decision = decide(totals);
  if (!decision) return;
  // Locks each round fought, including those the operator had not locked, so the snapshot shows
  // the announced cards as final.
  for (int64_t round = 1; round <= fought; ++round) j.locked.insert(round);
  // Must come before the result is built, which reads the winner and the kind from here.
  j.decision = std::move(*decision);
  // The result of the bout: by decision, with its kind.
  json result = {{"action", "result"},
                 {"winner", j.decision->winner.empty() ? "draw" : j.decision->winner},
                 {"method", "decision"},
                 {"text", decision_label(j.decision->kind)}};
  do_ring_action(st, now, "result", result);
}

}  // namespace

// Counts how many judges have A ahead, B ahead or both even; the margins play no part. Of three
// judges, A-A-B is split, A-A-even a majority, A-even-even a majority draw and A-B-even a split
// draw.
std::optional<Decision> decide(const std::vector<JudgeTotal>& totals) {
  if (totals.empty()) return std::nullopt;
  size_t a = 0, b = 0, even = 0;
  for (const JudgeTotal& t : totals) {
    if (t.a > t.b) ++a;
    else if (t.b > t.a) ++b;
    else ++even;
  }
  const size_t n = totals.size();
  Decision d;
  d.totals = totals;
  // `n` is at least 1 here, so `a` and `b` cannot both equal it. The tests below double the counts
  // to ask for more than half without integer division: 2 of 4 judges is no majority.
  if (a == n || b == n) {
    d.kind = "unanimous";
    d.winner = a == n ? "A" : "B";
  } else if (2 * a > n || 2 * b > n) {
    // A majority of the judges for one corner: a majority decision when
    // every other judge has it even, a split one when any has the other
    // corner ahead.
    const bool for_a = 2 * a > n;
    d.winner = for_a ? "A" : "B";
    d.kind = (for_a ? b : a) == 0 ? "majority" : "split";
  } else if (even == n) {
    d.kind = "unanimousDraw";
  } else if (2 * even > n) {
    d.kind = "majorityDraw";
  } else {
    d.kind = "splitDraw";
  }
  return d;
}

// currentRound counts only once its end has come, in the rest or when the bout has ended: 3 during
// the rest after round 3, but 2 while round 3 runs. Scorecards, locking and the announcement all
// take their upper limit from here.
int64_t rounds_fought(const MatchState& st) {
  if (st.phase == Phase::Ended || st.phase == Phase::Rest) return st.currentRound;
  return st.currentRound - 1;
}

// Must name the same actions as do_judging_action, which silently ignores a name it does not know.
bool is_judging_action(const std::string& action) {
  return action == "scorecard" || action == "lockRound" || action == "announceDecision" || action == "deduction" ||
         action == "knockdown";
}

void do_judging_action(MatchState& st, int64_t now, const std::string& action, const json& params,
                       const std::string& judge) {
  if (action == "scorecard") action_scorecard(st, now, params, judge);
  else if (action == "lockRound") action_lock_round(st, params);
  else if (action == "announceDecision") action_announce(st, now);
  else if (action == "deduction") action_deduction(st, params);
  else if (action == "knockdown") action_knockdown(st, params);
}

// Clearing the decision and the locks also reopens judging: while a decision stands, scorecards,
// deductions and another announcement are refused.
void new_bout_judging(JudgingState& j) {
  j.cards.clear();
  j.locked.clear();
  j.deductions.clear();
  j.knockdowns = {0, 0};
  j.decision.reset();
}

// Judges appear in panel order, including those without cards, whose "rounds" is empty. Cards kept
// under an id outside the panel are not shown.
json judging_json(const MatchState& st) {
  const JudgingState& j = st.judging;
  json judges = json::array();
  for (const JudgeRef& r : j.panel) {
    json rounds = json::array();
    // Only the round numbers leave here, in ascending order as the map keeps them; adding the
    // card's points would reveal them before the announcement.
    if (auto c = j.cards.find(r.id); c != j.cards.end())
      for (const auto& [round, card] : c->second) rounds.push_back(round);
    judges.push_back(json{{"id", r.id}, {"name", r.name}, {"rounds", std::move(rounds)}});
  }
  json decision = nullptr;
  if (j.decision) {
    json totals = json::array();
    // These totals were stored at the announcement and already have the deductions taken off, so a
    // reader must not subtract them again.
    for (const JudgeTotal& t : j.decision->totals)
      totals.push_back(json{{"judge", t.judge}, {"name", t.name}, {"A", t.a}, {"B", t.b}});
    // A draw is held as an empty winner but sent as null.
    decision = json{{"kind", j.decision->kind},
                    {"winner", j.decision->winner.empty() ? json(nullptr) : json(j.decision->winner)},
                    {"totals", std::move(totals)}};
  }
  json locked = json::array();
  for (int64_t r : j.locked) locked.push_back(r);
  json deductions = json::array();
  for (const auto& [round, d] : j.deductions) deductions.push_back(json{{"round", round}, {"A", d[0]}, {"B", d[1]}});
  return json{{"system", j.system},
              {"judges", std::move(judges)},
              {"decision", std::move(decision)},
              {"locked", std::move(locked)},
              {"deductions", std::move(deductions)}};
}

json knockdowns_json(const MatchState& st) {
  return json{{"A", st.judging.knockdowns[0]}, {"B", st.judging.knockdowns[1]}};
}

json cards_json(const MatchState& st, const std::string& judge) {
  const JudgingState& j = st.judging;
  json judges = json::array();
  for (const JudgeRef& r : j.panel) {
    // An empty `judge` lets the whole panel through; an id that is not on the panel yields an
    // empty "judges" list.
    if (!judge.empty() && r.id != judge) continue;
    json cards = json::array();
    if (auto c = j.cards.find(r.id); c != j.cards.end())
      for (const auto& [round, card] : c->second) cards.push_back(json{{"round", round}, {"A", card.a}, {"B", card.b}});
    judges.push_back(json{{"id", r.id}, {"name", r.name}, {"cards", std::move(cards)}});
  }
  json locked = json::array();
  for (int64_t r : j.locked) locked.push_back(r);
  // "rounds" is the number fought, so a reader can tell which cards are still to come. The points
  // are as handed in, without the deductions.
  return json{{"system", j.system}, {"rounds", rounds_fought(st)}, {"locked", std::move(locked)},
              {"judges", std::move(judges)}};
}

}  // namespace tavrin
