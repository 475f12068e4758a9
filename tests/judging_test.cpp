// Judging: the decision of a table of cards (the standard kinds, draws,
// deductions, five judges), what a scorecard is taken for and refused for,
// and the secrecy of the cards in the snapshot until the decision.
#include <gtest/gtest.h>

#include "engine/card_ops.h"
#include "engine/judging.h"
#include "engine/state_json.h"
#include "support/bare_match.h"

namespace tavrin {
namespace {

using test::BareMatch;

// A bout of `rounds` 10-second rounds under the 10-point-must rule set, with
// judges j1..jn.
BareMatch judged_bout(int judges, int rounds) {
  BareMatch m;
  m.act({{"action", "settings"}, {"durationSec", 10}, {"rounds", rounds}, {"rest", 5}, {"rules", "10-point-must"}});
  for (int i = 1; i <= judges; ++i) m.st.judging.panel.push_back({"j" + std::to_string(i), "Juge " + std::to_string(i)});
  return m;
}

// Runs the round at the ring to its end (and through the rest after it).
void fight_round(BareMatch& m) {
  m.act({{"action", "start"}});
  m.advance(10'001);
  m.step();  // end of the round: its end flash
  m.advance(3'100);
  m.step();  // the rest
  m.advance(5'100);
  m.step();  // the next round, ready
}

void card(BareMatch& m, const std::string& judge, int round, int a, int b) {
  const json msg = {{"action", "scorecard"}, {"round", round}, {"A", a}, {"B", b}};
  do_action(m.st, m.now, "scorecard", validate_params(msg), "", judge);
}

TEST(Judging, DecisionOfTheCards) {
  struct Case {
    const char* what;
    // cards[judge][round] = {A, B}
    std::vector<std::vector<std::pair<int, int>>> cards;
    std::vector<std::pair<int, std::array<int, 2>>> deductions;  // round, {A, B}
    std::string kind, winner;
    std::vector<std::array<int64_t, 2>> totals;
  };
  const Case cases[] = {
      {"all three for A", {{{10, 9}, {10, 9}}, {{10, 9}, {10, 8}}, {{10, 9}, {10, 10}}}, {}, "unanimous", "A",
       {{20, 18}, {20, 17}, {20, 19}}},
      {"two for B, one for A", {{{9, 10}, {9, 10}}, {{9, 10}, {10, 10}}, {{10, 9}, {10, 9}}}, {}, "split", "B",
       {{18, 20}, {19, 20}, {20, 18}}},
      {"two for A, one even", {{{10, 9}, {10, 9}}, {{10, 9}, {10, 10}}, {{10, 9}, {9, 10}}}, {}, "majority", "A",
       {{20, 18}, {20, 19}, {19, 19}}},
      {"all even", {{{10, 10}, {10, 10}}, {{10, 9}, {9, 10}}, {{10, 8}, {8, 10}}}, {}, "unanimousDraw", "",
       {{20, 20}, {19, 19}, {18, 18}}},
      {"two even, one for A", {{{10, 10}, {10, 10}}, {{10, 9}, {9, 10}}, {{10, 9}, {10, 10}}}, {}, "majorityDraw", "",
       {{20, 20}, {19, 19}, {20, 19}}},
      {"one each and one even", {{{10, 9}, {10, 9}}, {{9, 10}, {9, 10}}, {{10, 9}, {9, 10}}}, {}, "splitDraw", "",
       {{20, 18}, {18, 20}, {19, 19}}},
      {"a deduction turns it", {{{10, 9}, {10, 9}}, {{10, 9}, {10, 10}}, {{10, 9}, {9, 10}}}, {{2, {2, 0}}},
       "majority", "B", {{18, 18}, {18, 19}, {17, 19}}},
      {"deductions on both sides", {{{10, 9}, {10, 9}}, {{10, 9}, {10, 9}}, {{10, 9}, {10, 9}}}, {{1, {1, 1}}, {2, {1, 0}}},
       "unanimous", "A", {{18, 17}, {18, 17}, {18, 17}}},
      {"five judges, three to two",
       {{{10, 9}, {10, 9}}, {{10, 9}, {10, 9}}, {{10, 9}, {10, 9}}, {{9, 10}, {9, 10}}, {{9, 10}, {9, 10}}},
       {}, "split", "A", {{20, 18}, {20, 18}, {20, 18}, {18, 20}, {18, 20}}},
      {"five judges, four and one even",
       {{{9, 10}, {9, 10}}, {{9, 10}, {9, 10}}, {{9, 10}, {9, 10}}, {{9, 10}, {9, 10}}, {{10, 9}, {9, 10}}},
       {}, "majority", "B", {{18, 20}, {18, 20}, {18, 20}, {18, 20}, {19, 19}}},
      {"five judges, three, one and one even",
       {{{10, 9}, {10, 9}}, {{10, 9}, {10, 9}}, {{10, 9}, {10, 9}}, {{9, 10}, {9, 10}}, {{10, 9}, {9, 10}}},
       {}, "split", "A", {{20, 18}, {20, 18}, {20, 18}, {18, 20}, {19, 19}}},
      {"five judges, two each and one even",
       {{{10, 9}, {10, 9}}, {{10, 9}, {10, 9}}, {{9, 10}, {9, 10}}, {{9, 10}, {9, 10}}, {{10, 9}, {9, 10}}},
       {}, "splitDraw", "", {{20, 18}, {20, 18}, {18, 20}, {18, 20}, {19, 19}}},
      {"one judge", {{{10, 8}, {9, 10}}}, {}, "unanimous", "A", {{19, 18}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BareMatch m = judged_bout(static_cast<int>(c.cards.size()), 2);
    for (int round = 1; round <= 2; ++round) {
      fight_round(m);
      for (size_t j = 0; j < c.cards.size(); ++j)
        card(m, "j" + std::to_string(j + 1), round, c.cards[j][round - 1].first, c.cards[j][round - 1].second);
    }
    for (const auto& [round, d] : c.deductions) {
      m.act({{"action", "deduction"}, {"round", round}, {"corner", "A"}, {"points", d[0]}});
      m.act({{"action", "deduction"}, {"round", round}, {"corner", "B"}, {"points", d[1]}});
    }
    m.act({{"action", "announceDecision"}});
    ASSERT_TRUE(m.st.judging.decision);
    const Decision& d = *m.st.judging.decision;
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.winner, c.winner);
    ASSERT_EQ(d.totals.size(), c.totals.size());
    for (size_t j = 0; j < c.totals.size(); ++j) {
      EXPECT_EQ(d.totals[j].a, c.totals[j][0]) << j;
      EXPECT_EQ(d.totals[j].b, c.totals[j][1]) << j;
    }
    // The result of the bout is by decision, with its kind; the snapshot shows it all now.
    ASSERT_TRUE(m.st.ring.result);
    EXPECT_EQ(m.st.ring.result->method, "decision");
    EXPECT_EQ(m.st.ring.result->winner, c.winner.empty() ? "draw" : c.winner);
    const json shown = m.snap()["bout"]["judging"]["decision"];
    EXPECT_EQ(shown["kind"], c.kind);
    EXPECT_EQ(shown["totals"].size(), c.totals.size());
    EXPECT_EQ(shown["totals"][0]["A"], c.totals[0][0]);
  }
}

TEST(Judging, NoDecisionWhileACardIsMissing) {
  BareMatch m = judged_bout(3, 2);
  fight_round(m);
  card(m, "j1", 1, 10, 9);
  card(m, "j2", 1, 10, 9);
  m.act({{"action", "announceDecision"}});
  EXPECT_FALSE(m.st.judging.decision);
  EXPECT_FALSE(m.st.ring.result);
  card(m, "j3", 1, 9, 10);
  m.act({{"action", "announceDecision"}});
  ASSERT_TRUE(m.st.judging.decision);  // after the first round of two: the rounds fought count
  EXPECT_EQ(m.st.judging.decision->kind, "split");
}

TEST(Judging, WhatAScorecardIsTakenFor) {
  BareMatch m = judged_bout(2, 3);
  fight_round(m);  // round 1 fought; round 2 ready
  struct Case {
    const char* what;
    std::string judge;
    int round, a, b;
    bool taken;
  };
  const Case cases[] = {
      {"a judge's card for the round fought", "j1", 1, 10, 9, true},
      {"10-10", "j2", 1, 10, 10, true},
      {"10-7", "j2", 1, 7, 10, true},
      {"corrected before the lock", "j1", 1, 10, 8, true},
      {"a round not fought yet", "j1", 2, 10, 9, false},
      {"round 0", "j1", 0, 10, 9, false},
      {"nobody's", "", 1, 10, 9, false},
      {"a device that is no judge of the bout", "j9", 1, 10, 9, false},
      {"no ten", "j1", 1, 9, 8, false},
      {"over ten", "j1", 1, 11, 9, false},
      {"too wide", "j1", 1, 10, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = m.st.judging.cards;
    card(m, c.judge, c.round, c.a, c.b);
    if (c.taken) {
      ASSERT_TRUE(m.st.judging.cards.count(c.judge));
      EXPECT_EQ(m.st.judging.cards[c.judge][c.round].a, c.a);
      EXPECT_EQ(m.st.judging.cards[c.judge][c.round].b, c.b);
    } else {
      EXPECT_EQ(m.st.judging.cards.size(), before.size());
      if (before.count("j1")) {
        EXPECT_EQ(m.st.judging.cards["j1"].size(), before.at("j1").size());
        EXPECT_EQ(m.st.judging.cards["j1"][1].b, before.at("j1").at(1).b);
      }
    }
  }
  // Locked by the operator: final.
  m.act({{"action", "lockRound"}, {"round", 1}});
  card(m, "j1", 1, 9, 10);
  EXPECT_EQ(m.st.judging.cards["j1"][1].a, 10);
  // A round not fought cannot be locked.
  m.act({{"action", "lockRound"}, {"round", 2}});
  EXPECT_EQ(m.st.judging.locked, (std::set<int64_t>{1}));
  // The rule set stays as it is once cards are in; under "points" no card is taken.
  m.act({{"action", "settings"}, {"rules", "points"}});
  EXPECT_EQ(m.st.judging.system, RULES_TEN_POINT_MUST);
  BareMatch p = judged_bout(1, 3);
  p.act({{"action", "settings"}, {"rules", "points"}});
  fight_round(p);
  card(p, "j1", 1, 10, 9);
  EXPECT_TRUE(p.st.judging.cards.empty());
  p.act({{"action", "settings"}, {"rules", "boxing"}});
  EXPECT_EQ(p.st.judging.system, RULES_POINTS);
}

TEST(Judging, CardsStaySecretInTheSnapshotUntilTheDecision) {
  // Two bouts alike but for their cards' points: their snapshots are the
  // same to the byte until the decision is announced.
  auto run = [](int loser) {
    BareMatch m = judged_bout(2, 2);
    fight_round(m);
    card(m, "j1", 1, 10, loser);
    card(m, "j2", 1, loser, 10);
    m.act({{"action", "knockdown"}, {"corner", "B"}});
    return m;
  };
  BareMatch a = run(9), b = run(7);
  EXPECT_EQ(compact(a.snap()), compact(b.snap()));
  const json j = a.snap()["bout"]["judging"];
  EXPECT_EQ(j["system"], "10-point-must");
  EXPECT_EQ(j["decision"], nullptr);
  ASSERT_EQ(j["judges"].size(), 2u);
  EXPECT_EQ(compact(j["judges"][0]), R"({"id":"j1","name":"Juge 1","rounds":[1]})");
  EXPECT_EQ(compact(a.snap()["bout"]["knockdowns"]), R"({"A":0,"B":1})");
  // The cards' route gives the points to whoever may see them.
  EXPECT_EQ(cards_json(a.st, "j2")["judges"].size(), 1u);
  EXPECT_EQ(cards_json(a.st, "j2")["judges"][0]["cards"][0]["A"], 9);
  a.act({{"action", "announceDecision"}});
  b.act({{"action", "announceDecision"}});
  EXPECT_NE(compact(a.snap()), compact(b.snap()));
}

TEST(Judging, ANewBoutStartsWithNoCards) {
  BareMatch m = judged_bout(1, 1);
  fight_round(m);
  card(m, "j1", 1, 10, 9);
  m.act({{"action", "knockdown"}, {"corner", "A"}});
  m.act({{"action", "announceDecision"}});
  ASSERT_TRUE(m.st.judging.decision);
  m.act({{"action", "newBout"}});
  EXPECT_FALSE(m.st.judging.decision);
  EXPECT_TRUE(m.st.judging.cards.empty());
  EXPECT_EQ(m.st.judging.knockdowns, (std::array<int64_t, 2>{0, 0}));
  EXPECT_EQ(m.st.judging.system, RULES_TEN_POINT_MUST);
  EXPECT_EQ(m.st.judging.panel.size(), 1u);
}

TEST(Judging, TheCardsComeBackWithARecoveredBout) {
  BareMatch m = judged_bout(2, 2);
  fight_round(m);
  card(m, "j1", 1, 10, 8);
  card(m, "j2", 1, 9, 10);
  m.act({{"action", "deduction"}, {"round", 1}, {"corner", "B"}, {"points", 1}});
  m.act({{"action", "lockRound"}, {"round", 1}});
  m.act({{"action", "knockdown"}, {"corner", "A"}});
  auto back = state_from_json(json::parse(compact(state_to_json(m.st))));
  ASSERT_TRUE(back);
  back->judging.panel = m.st.judging.panel;
  EXPECT_EQ(compact(judging_json(*back)), compact(judging_json(m.st)));
  EXPECT_EQ(compact(cards_json(*back)), compact(cards_json(m.st)));
  EXPECT_EQ(compact(knockdowns_json(*back)), R"({"A":1,"B":0})");
  // A file from before the judging was kept reads with its defaults.
  json old = state_to_json(m.st);
  old.erase("judging");
  auto older = state_from_json(old);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->judging.system, RULES_POINTS);
  EXPECT_TRUE(older->judging.cards.empty());
}

TEST(Judging, TheCardGivesEachBoutItsRuleSet) {
  BareMatch m;
  m.act({{"action", "importQueue"},
         {"csv",
          "nameA,nameB,rounds,roundSeconds,restSeconds,rules\n"
          "Ana,Bea,3,180,60,10-point-must\nCleo,Dana,2,120,30,\nEve,Fay,2,120,30,POINTS\n"}});
  ASSERT_EQ(m.st.card.queue.size(), 3u);
  const char* expected[] = {RULES_TEN_POINT_MUST, RULES_TEN_POINT_MUST, RULES_POINTS};  // an empty cell keeps the one in use
  for (const char* rules : expected) {
    m.act({{"action", "nextBout"}});
    EXPECT_EQ(m.st.judging.system, rules) << m.st.coinA.name;
  }
  // The queue shows a bout's rule set only where it has one.
  EXPECT_EQ(queued_bout_json(m.st.card.queue[0])["rules"], RULES_TEN_POINT_MUST);
  EXPECT_FALSE(queued_bout_json(m.st.card.queue[1]).contains("rules"));
  const ImportResult bad = parse_queue_csv("nameA,nameB,rounds,roundSeconds,restSeconds,rules\nAna,Bea,3,180,60,boxing\n");
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_EQ(bad.errors[0].column, "rules");
  EXPECT_EQ(bad.errors[0].error, "rules");
}

}  // namespace
}  // namespace tavrin
