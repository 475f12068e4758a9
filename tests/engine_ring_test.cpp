// The bout at the ring on a bare match with a fake time: the result at
// stoppage, the side timers and their deadlines, undo, the skipped rest and
// the log of real times; each action's bad parameters change nothing.
#include <gtest/gtest.h>

#include <functional>

#include "match/engine.h"
#include "support/bare_match.h"
#include "support/test_support.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Deadlines below are written as offsets from this start time of the bare match: kT0 + 100000 +
// 120000 is a 120 s timer started 100 s in.
constexpr int64_t kT0 = kBareT0;

// The whole match as clients see it, the time fields aside.
std::string seen(const BareMatch& m) {
  // The remaining times stay in the text, so two results can only be equal when both are taken at
  // the same fake time.
  json s = m.snap();
  s.erase("serverTime");
  return compact(s);
}

// Starts a round of the default 300000 ms and lets the difference pass: running_at(198000) moves
// the time on by 102000 ms. No step is made, so left_ms has to lie above 0 and at most at 300000
// for the round to be truly under way.
BareMatch running_at(int64_t left_ms) {
  BareMatch m;
  m.act({{"action", "start"}});
  m.advance(300000 - left_ms);
  return m;
}

// The id is the place in the timers array, which is in the order A, B, N. The reference points
// into the snapshot passed in: given a temporary m.snap() it is good only until the end of that
// expression, so a value needed longer is copied into a json of its own.
const json& timer(const json& snap, int id) { return snap["bout"]["timers"][id]; }

}  // namespace

// The same result, A by ko, is sent in four states of the clock. The result must carry the round
// and its times as they stood at that moment, and the clock must still show the same a minute
// later.
TEST(Ring, ResultStopsTheClockWhereItStands) {
  struct Case {
    const char* name;
    // Left empty for a match that has not been touched.
    std::function<void(BareMatch&)> setup;
    Phase phase;
    // time_ms is what was left of the round and elapsed_ms what was fought. They add up to 300000
    // unless time was added: 60500 + 239500 in the paused round, but 0 + 310000 in the round given
    // 10 s more.
    int64_t round, time_ms, elapsed_ms;
    const char* shown;  // the round clock afterwards
  };
  // The 9 s that pass in the paused case must not count as fought. Its 60500 ms show as 01:01
  // because a started second counts as a whole one.
  const std::vector<Case> cases = {
      {"a running round: paused at 3:18 left, 1:42 fought",
       [](BareMatch& m) { m = running_at(198000); m.st.currentRound = 2; }, Phase::Paused, 2, 198000, 102000, "03:18"},
      {"a paused round", [](BareMatch& m) { m = running_at(60500); m.act({{"action", "pause"}}); m.advance(9000); },
       Phase::Paused, 1, 60500, 239500, "01:01"},
      {"during the rest: the round just fought, as it really went",
       [](BareMatch& m) {
         // 299 s are fought and 1 s is left; the 10 s added make it 11 s, and once these have
         // passed the round has lasted 310 s.
         m = running_at(1000);
         m.act({{"action", "adjustTime"}, {"delta", 10}});  // 11 s left: 5:10 fought in all
         m.advance(11000);
         // Two steps are needed to reach the rest: this one ends the round at its deadline, the
         // next, 3 s later, goes over to the rest. The result then takes the phase back to Ended.
         m.step();
         m.advance(3000);
         m.step();
         // A failed ASSERT leaves only this lambda, not the test; the checks in the loop below
         // would still run.
         ASSERT_EQ(m.st.phase, Phase::Rest);
       },
       Phase::Ended, 1, 0, 310000, "00:00"},
      {"before the first round", nullptr, Phase::Ready, 1, 300000, 0, "05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BareMatch m;
    // Calling an empty std::function throws, so the case without a setup is skipped here.
    if (c.setup) c.setup(m);
    m.act({{"action", "result"}, {"winner", "A"}, {"method", "ko"}});
    EXPECT_EQ(m.st.phase, c.phase);
    json r = m.snap()["bout"]["result"];
    EXPECT_EQ(r["winner"], "A");
    EXPECT_EQ(r["method"], "ko");
    EXPECT_EQ(r["round"], c.round);
    EXPECT_EQ(r["timeMs"], c.time_ms);
    EXPECT_EQ(r["elapsedMs"], c.elapsed_ms);
    EXPECT_EQ(r["ts"], m.now);
    // Long enough to show that nothing goes on by itself: an ended round would otherwise pass to
    // the rest after 3 s.
    m.advance(60000);
    m.step();
    EXPECT_EQ(m.snap()["display"], c.shown) << "the clock keeps that time";
  }
}

// While a result stands, neither resume nor start gets the clock going. Once it is cleared a
// resume works again, and a stop takes the result away together with the bout.
TEST(Ring, StandingResultHoldsTheClockUntilCleared) {
  BareMatch m = running_at(100000);
  // The method "other" needs a text; without one, or with spaces only, the action is refused in
  // the next test.
  m.act({{"action", "result"}, {"winner", "B"}, {"method", "other"}, {"text", "Blessure à l'œil"}});
  EXPECT_EQ(m.snap()["bout"]["result"]["text"], "Blessure à l'œil");
  m.act({{"action", "resume"}});
  m.act({{"action", "start"}});
  EXPECT_EQ(m.st.phase, Phase::Paused);
  m.act({{"action", "clearResult"}});
  EXPECT_TRUE(m.snap()["bout"]["result"].is_null());
  m.act({{"action", "resume"}});
  EXPECT_EQ(m.st.phase, Phase::Running);
  m.act({{"action", "result"}, {"winner", "draw"}, {"method", "decision"}});
  m.act({{"action", "stop"}});
  EXPECT_TRUE(m.snap()["bout"]["result"].is_null()) << "back to round 1: a new bout";
}

// Missing or wrong parameters change nothing, for every new action.
TEST(Ring, BadParametersChangeNothing) {
  // 64 times é, two bytes each in UTF-8: 128 bytes but 64 code points. A limit counted in bytes
  // would refuse this text, one counted in code points refuses it only with the "e" added.
  const std::string t64 = [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xC3\xA9"; return s; }();
  // Some messages pair a good value with a bad one, such as injurySec 90 with neutralSec 3601: the
  // good half must not be applied either, so everything is checked before anything is stored.
  const std::vector<json> bad = {
      {{"action", "result"}},
      {{"action", "result"}, {"winner", "C"}, {"method", "ko"}},
      {{"action", "result"}, {"winner", 1}, {"method", "ko"}},
      {{"action", "result"}, {"winner", "A"}},
      {{"action", "result"}, {"winner", "A"}, {"method", "knockout"}},
      {{"action", "result"}, {"winner", "A"}, {"method", "other"}},
      {{"action", "result"}, {"winner", "A"}, {"method", "other"}, {"text", "   "}},
      {{"action", "result"}, {"winner", "A"}, {"method", "ko"}, {"text", t64 + "e"}},
      {{"action", "result"}, {"winner", "A"}, {"method", "ko"}, {"text", 5}},
      {{"action", "timerStart"}},
      {{"action", "timerStart"}, {"timer", "C"}},
      {{"action", "timerStart"}, {"timer", json::array({"A"})}},
      {{"action", "timerStop"}, {"timer", "a"}},
      {{"action", "timerReset"}, {"timer", nullptr}},
      {{"action", "timerSettings"}},
      {{"action", "timerSettings"}, {"injurySec", 4}},
      {{"action", "timerSettings"}, {"injurySec", 90}, {"neutralSec", 3601}},
      {{"action", "timerSettings"}, {"neutralSec", "2:00"}},
      {{"action", "timerSettings"}, {"neutralMode", "sideways"}, {"injurySec", 60}},
      {{"action", "timerSettings"}, {"pauseClock", 1}},
      {{"action", "undo"}},
      {{"action", "undo"}, {"id", 99}},
      {{"action", "undo"}, {"id", "one"}},
      {{"action", "skipRest"}},  // not during a rest
  };
  BareMatch m = running_at(200000);
  // With a live offer in the list, the bad undo messages fail because of their id and not because
  // there is nothing to take back.
  m.act({{"action", "score"}, {"corner", "A"}, {"field", "pts"}, {"delta", 1}});  // something to undo
  // Taken once for the whole list. The fake time stands still in the loop, so the time left of the
  // running round cannot make a difference.
  const std::string before = seen(m);
  for (const json& msg : bad) {
    m.act(msg);
    EXPECT_EQ(seen(m), before) << compact(msg);
  }
  m.act({{"action", "result"}, {"winner", "A"}, {"method", "ko"}, {"text", t64}});
  EXPECT_EQ(m.snap()["bout"]["result"]["text"], t64) << "64 code points are allowed";
}

// Follows timer A through start, stop, continue, run-out, restart and reset, then the neutral
// timer counting up beside a running round. bout_deadline gives the nearest moment at which
// something ends, or nothing when all stands.
TEST(Ring, SideTimersRunOnTheirOwnDeadlines) {
  BareMatch m = running_at(200000);
  m.act({{"action", "timerStart"}, {"timer", "A"}});
  EXPECT_EQ(m.st.phase, Phase::Paused) << "starting one pauses the round";
  // 100 s of the round have passed and the timer is 120 s long. The paused round has no deadline
  // of its own.
  EXPECT_EQ(bout_deadline(m.st), kT0 + 100000 + 120000) << "the side timer's deadline";
  m.advance(30000);
  m.act({{"action", "timerStop"}, {"timer", "A"}});
  EXPECT_EQ(timer(m.snap(), TimerA)["state"], "stopped");
  EXPECT_EQ(timer(m.snap(), TimerA)["timeLeftMs"], 90000);
  EXPECT_FALSE(bout_deadline(m.st)) << "nothing runs";
  // These 5 s pass while the timer is stopped and must not be taken from its 90 s.
  m.advance(5000);
  m.act({{"action", "timerStart"}, {"timer", "A"}});  // continues where it stopped
  // Leaves 1 ms of the 90000: a step before the deadline must not end the timer, and the display
  // rounds the rest up to a second.
  m.advance(89999);
  m.step();
  EXPECT_EQ(timer(m.snap(), TimerA)["state"], "running");
  EXPECT_EQ(timer(m.snap(), TimerA)["display"], "00:01");
  m.advance(1);
  m.step();
  // A copy, as the snapshot it comes from is gone after this line.
  json a = timer(m.snap(), TimerA);
  EXPECT_EQ(a["state"], "ended");
  EXPECT_EQ(a["endedTs"], m.now) << "ran out at its deadline";
  EXPECT_EQ(a["timeLeftMs"], 0);
  m.act({{"action", "timerStart"}, {"timer", "A"}});
  EXPECT_EQ(timer(m.snap(), TimerA)["timeLeftMs"], 120000) << "a run-out timer starts again from its full length";
  m.act({{"action", "timerReset"}, {"timer", "A"}});
  EXPECT_EQ(timer(m.snap(), TimerA)["state"], "idle");

  // Settings: lengths per match, the neutral timer counting up, the round left running.
  m.act({{"action", "resume"}});
  // A number may also come as text: "20" is taken as 20 s, while "2:00" is refused in the test of
  // bad parameters. Timer B is idle, so it shows the new length at once.
  m.act({{"action", "timerSettings"}, {"injurySec", 90}, {"neutralSec", "20"}, {"neutralMode", "up"}, {"pauseClock", false}});
  EXPECT_EQ(timer(m.snap(), TimerB)["display"], "01:30");
  m.act({{"action", "timerStart"}, {"timer", "N"}});
  EXPECT_EQ(m.st.phase, Phase::Running) << "the operator turned the pause off";
  // 7.5 s of the 20 have run: counting up shows the 7 full seconds, and 12500 ms remain to the
  // deadline. The round still has far more than that, so the neutral timer's deadline is the
  // nearer one.
  m.advance(7500);
  EXPECT_EQ(timer(m.snap(), TimerN)["display"], "00:07") << "counts up";
  EXPECT_EQ(bout_deadline(m.st), m.now + 12500) << "before the round's own deadline";
  m.advance(12500);
  m.step();
  EXPECT_EQ(timer(m.snap(), TimerN)["state"], "ended");
  // Counting up ends on the full length, unlike an ended round, which shows 00:00 in both count
  // modes.
  EXPECT_EQ(timer(m.snap(), TimerN)["display"], "00:20");
}

// The round has not been started, so timer B holds the only running deadline. 20 ms before its 120
// s are over the delay must be just those 20 ms; a longer one would end the timer late.
TEST(Ring, NextPassWakesForASideTimer) {
  TestService t(nullptr, false);
  Service& s = *t.svc;
  apply_action(s, "timerStart", {{"action", "timerStart"}, {"timer", "B"}});
  t.clock->advance_ms(120000 - 20);
  EXPECT_EQ(next_pass_delay(s), Settings::ms(20)) << "the clock stands, the side timer does not";
}

// Each undoable action, undone within 10 s, gives back the match as it was.
TEST(Ring, UndoRestoresTheStateFromBefore) {
  const std::vector<json> undoable = {
      {{"action", "score"}, {"corner", "B"}, {"field", "warn"}, {"delta", 1}},
      {{"action", "setCoins"}, {"coins", {{"A", {{"pts", 5}}}}}},
      {{"action", "stop"}},
      {{"action", "reset"}},
      {{"action", "settings"}, {"rounds", 5}, {"durationSec", 180}},
      {{"action", "result"}, {"winner", "B"}, {"method", "tko"}},
  };
  for (const json& msg : undoable) {
    SCOPED_TRACE(compact(msg));
    // Starting the neutral timer pauses the round and the resume sets it going again, so both run
    // when the action comes. The undo has to bring back two running clocks, with 149000 ms left in
    // the round, not just the score.
    BareMatch m = running_at(150000);
    m.act({{"action", "timerStart"}, {"timer", "N"}});
    m.act({{"action", "resume"}});
    m.advance(1000);
    const std::string before = seen(m);
    m.act(msg);
    ASSERT_NE(seen(m), before);
    json offers = m.snap()["bout"]["undo"];
    // Starting the timer and resuming made no offers, so the one in the list belongs to the action
    // under test.
    ASSERT_EQ(offers.size(), 1u);
    const json offer = offers[0];
    EXPECT_EQ(offer["what"], msg["action"]);
    EXPECT_EQ(offer["expiresTs"], m.now + 10000);
    EXPECT_EQ(offer["device"], "");
    EXPECT_TRUE(offer["blockedBy"].is_null());
    m.act({{"action", "undo"}, {"id", offer["id"]}});
    json after = m.snap();
    EXPECT_TRUE(after["bout"]["undo"].empty());
    after.erase("serverTime");
    // Overwriting a member that exists keeps its place, so the texts can still be compared whole.
    after["coinsTs"] = json::parse(before)["coinsTs"];  // a restored score is announced as a new change
    EXPECT_EQ(compact(after), before);
  }

  BareMatch m = running_at(150000);
  m.act({{"action", "stop"}});
  const int64_t id = m.snap()["bout"]["undo"][0]["id"];
  // The end is exclusive: exactly 10000 ms after the action the offer is gone. The id was read
  // while it was valid, so the undo below is refused for its age alone.
  m.advance(10000);
  EXPECT_TRUE(m.snap()["bout"]["undo"].empty()) << "no longer offered";
  m.act({{"action", "undo"}, {"id", id}});
  EXPECT_EQ(m.st.phase, Phase::Ready) << "too late";
  m.act({{"action", "stop"}});
  EXPECT_TRUE(m.snap()["bout"]["undo"].empty()) << "a stop that changes nothing is not offered";
  m.act({{"action", "setCoins"}, {"coins", {{"A", {{"name", "Ali"}}}}}});
  EXPECT_TRUE(m.snap()["bout"]["undo"].empty()) << "a name is typed, not tapped";
}

// Round 1 is fought for 30 s, stands for 45 s and then runs for the 100 s left after the added 10.
// The rest is cut after 20 s, and round 2 is stopped after 7 s. The log must keep fought, paused
// and added time apart.
TEST(Ring, RestSkippedOrExtendedAndTheLogOfRealTimes) {
  BareMatch m;
  m.act({{"action", "settings"}, {"durationSec", 120}, {"rest", 60}});
  m.act({{"action", "start"}});
  m.advance(30000);
  m.act({{"action", "pause"}});
  m.advance(45000);  // 45 s standing: not fought
  m.act({{"action", "resume"}});
  m.act({{"action", "adjustTime"}, {"delta", 10}});
  m.advance(100000);  // 90 s left plus the 10 added
  m.step();
  ASSERT_EQ(m.st.phase, Phase::Ended);
  m.advance(3000);
  m.step();
  ASSERT_EQ(m.st.phase, Phase::Rest);
  // adjustTime works on whatever phase is running: here it makes the rest of 60 s one of 90 s.
  m.act({{"action", "adjustTime"}, {"delta", 30}});  // the rest extended by 30 s
  m.advance(20000);
  // Skipping leads to Ready for the next round, which still waits for its own start.
  m.act({{"action", "skipRest"}});
  EXPECT_EQ(m.st.phase, Phase::Ready);
  EXPECT_EQ(m.st.currentRound, 2);
  // The history names the rest as set, 01:00, neither the 90 s it was extended to nor the 20 s it
  // took.
  EXPECT_EQ(m.labels().back(), "Repos 01:00 rest") << "the history's entry is as before";
  m.act({{"action", "start"}});
  m.advance(7000);
  // Only periods that are over are logged: round 1 and the rest. Round 2 joins them when the stop
  // ends it, which makes three in the record.
  EXPECT_EQ(m.snap()["bout"]["log"].size(), 2u);
  // Back to round 1 begins a new bout: its record keeps the log (each entry
  // with its length from start to end beside), the ring starts a new one.
  ActionOutcome out = m.act({{"action", "stop"}});
  ASSERT_TRUE(out.card.record);
  json log = (*out.card.record)["periods"];
  ASSERT_EQ(log.size(), 3u);
  // From start to end: 30000 + 45000 + 100000, which is the 130000 ms fought plus the 45000 ms
  // paused.
  EXPECT_EQ(log[0]["wallMs"], 175000);
  for (auto& e : log) e.erase("wallMs");
  // "end" tells how a period closed: by time, by a skip or by a stop. For the rest, adjustMs holds
  // the full 30000 although it took only 20000 ms.
  const std::vector<std::string> expected = {
      R"({"type":"combat","round":1,"realMs":130000,"pauses":1,"pausedMs":45000,"adjustMs":10000,)"
      R"("startTs":1700000000000,"endTs":1700000175000,"end":"time"})",
      R"({"type":"rest","round":1,"realMs":20000,"pauses":0,"pausedMs":0,"adjustMs":30000,)"
      R"("startTs":1700000178000,"endTs":1700000198000,"end":"skip"})",
      R"({"type":"combat","round":2,"realMs":7000,"pauses":0,"pausedMs":0,"adjustMs":0,)"
      R"("startTs":1700000198000,"endTs":1700000205000,"end":"stop"})"};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(compact(log[i]), expected[i]);
  EXPECT_TRUE(m.snap()["bout"]["log"].empty());
}

TEST(Ring, AChangeOutsideTheListCanBeMadeUndoable) {
  BareMatch m;
  m.act({{"action", "start"}});
  const std::string before = seen(m);
  // Must come before the change, since it keeps the state as it is at the call. What follows is
  // written straight into the state, with no action that would make an offer itself.
  remember_for_undo(m.st, "nextBout", m.now);
  m.st.currentRound = 4;
  m.st.coinB.pts = 2;
  json offer = m.snap()["bout"]["undo"].back();
  EXPECT_EQ(offer["what"], "nextBout");
  m.act({{"action", "undo"}, {"id", offer["id"]}});
  json after = m.snap();
  after.erase("serverTime");
  after["coinsTs"] = json::parse(before)["coinsTs"];
  EXPECT_EQ(compact(after), before);
}

// Undo takes back its sender's own change and only that: the operator's
// wrong result goes while a judge's later point stays; nobody undoes another
// device's change; a later change by another device to the same thing blocks
// the offer and says who made it.
TEST(Ring, EachDeviceTakesBackItsOwnChange) {
  BareMatch m = running_at(150000);
  // Gives the last offer in the list made by that device, or null if it has none. With two offers
  // from one device that is the newer.
  auto offer_of = [&](const std::string& device) {
    json found = nullptr;
    // Kept in a variable because a loop straight over m.snap()["bout"]["undo"] would walk through
    // a snapshot already destroyed.
    const json offers = m.snap()["bout"]["undo"];
    for (const json& o : offers)
      if (o["device"] == device) found = o;
    return found;
  };
  m.act_as("op", {{"action", "result"}, {"winner", "B"}, {"method", "tko"}});
  m.advance(500);
  m.act_as("j1", {{"action", "score"}, {"corner", "A"}, {"field", "pts"}, {"delta", 1}});
  const json result_offer = offer_of("op");
  ASSERT_FALSE(result_offer.is_null());
  EXPECT_EQ(result_offer["what"], "result");
  EXPECT_TRUE(result_offer["blockedBy"].is_null()) << "a point is not the result";

  m.act_as("j1", {{"action", "undo"}, {"id", result_offer["id"]}});
  EXPECT_TRUE(m.st.ring.result) << "not the judge's to undo";
  m.act_as("op", {{"action", "undo"}, {"id", result_offer["id"]}});
  EXPECT_FALSE(m.st.ring.result);
  EXPECT_EQ(m.st.phase, Phase::Running) << "the clock as it was before the result";
  EXPECT_EQ(m.st.coinA.pts, 1) << "the judge's point stays";
  // The second result gets an offer with an id of its own, so the used id must not reach it.
  m.act_as("op", {{"action", "result"}, {"winner", "A"}, {"method", "ko"}});
  m.act_as("op", {{"action", "undo"}, {"id", result_offer["id"]}});
  EXPECT_TRUE(m.st.ring.result) << "one press undoes once";

  // Two judges on the same counter: the first one's offer is blocked.
  const json j1 = offer_of("j1");
  // Blocking goes by corner and field: a point for B leaves the offer on A's points open, the next
  // one for A blocks it.
  m.act_as("j2", {{"action", "score"}, {"corner", "B"}, {"field", "pts"}, {"delta", 1}});
  EXPECT_TRUE(offer_of("j1")["blockedBy"].is_null()) << "another counter";
  m.act_as("j2", {{"action", "score"}, {"corner", "A"}, {"field", "pts"}, {"delta", 1}});
  EXPECT_EQ(offer_of("j1")["blockedBy"], "j2");
  m.act_as("j1", {{"action", "undo"}, {"id", j1["id"]}});
  EXPECT_EQ(m.st.coinA.pts, 2) << "blocked: nothing undone";
  // The second judge's own offers still work, each once.
  m.act_as("j2", {{"action", "undo"}, {"id", offer_of("j2")["id"]}});
  // The newer of the second judge's two offers was the point for A: 2 goes back to 1, and the
  // point for B stays.
  EXPECT_EQ(m.st.coinA.pts, 1);
  EXPECT_EQ(m.st.coinB.pts, 1);
  m.advance(10000);
  EXPECT_TRUE(m.snap()["bout"]["undo"].empty()) << "every offer lasts 10 s";
}

// A side timer's length shortened while it runs ends it no later than the
// new length from now, whichever way it counts; stopped, it says stopped.
TEST(Ring, ShorteningASideTimerWhileItRuns) {
  BareMatch m;
  // With pauseClock off and no round started, the two timers are all that runs here.
  m.act({{"action", "timerSettings"}, {"injurySec", 600}, {"neutralSec", 600}, {"neutralMode", "up"}, {"pauseClock", false}});
  m.act({{"action", "timerStart"}, {"timer", "A"}});
  m.act({{"action", "timerStart"}, {"timer", "N"}});
  m.advance(1000);
  // At this moment 599 s are left, more than the new 30 s, so both now end 30 s from here.
  // neutralMode is not sent and stays "up".
  m.act({{"action", "timerSettings"}, {"injurySec", 30}, {"neutralSec", 30}});
  json s = m.snap();
  EXPECT_EQ(timer(s, TimerA)["timeLeftMs"], 30000);
  EXPECT_EQ(timer(s, TimerA)["display"], "00:30");
  EXPECT_EQ(timer(s, TimerN)["display"], "00:00") << "counting up from the start of the new length";
  m.advance(10000);
  EXPECT_EQ(timer(m.snap(), TimerN)["display"], "00:10");
  m.act({{"action", "timerStop"}, {"timer", "A"}});
  EXPECT_EQ(timer(m.snap(), TimerA)["state"], "stopped");
  // 40 s since the shortening, past the 30 s of the neutral timer. Timer A was stopped in time and
  // is not ended by the step.
  m.advance(30000);
  m.step();
  EXPECT_EQ(timer(m.snap(), TimerN)["state"], "ended");
}
