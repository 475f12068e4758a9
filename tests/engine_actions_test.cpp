// Control actions: the reading rules, parameter cleaning and every action's
// edge cases, as tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "engine/engine.h"
#include "engine/values.h"
#include "support/bare_match.h"
#include "support/test_support.h"
#include "util/files.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {
// In milliseconds: a 300 s round started at this instant is expected to end at kT0 + 300000. The
// cases write deadlines as offsets from it, so it has to equal the time that a fresh BareMatch
// reports.
constexpr int64_t kT0 = 1'700'000'000'000;
// The two bounds let a case pick the step at which the arithmetic overflows. kMax / 100 fails as
// soon as seconds become milliseconds, while kMax / 1000 - 100 survives that and fails when the
// current time is added.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
}  // namespace

// An empty optional means a failed conversion, which the action tests below rely on to leave a
// field as it was. Fractions are cut toward zero. A text may have blanks around it, one sign and
// single underscores between digits, but no inner blank, fraction, exponent or hex prefix.
TEST(IntegerConversion, Table) {
  struct Case {
    json in;
    std::optional<int64_t> out;
  };
  // The rows around the 64-bit limits come in pairs, one that fits and one just past it. Unsigned
  // JSON numbers need their own pair, because 9223372036854775808 must be refused and not wrap to
  // a negative. Among the floats, 9.2e18 lies below 2^63 (about 9.223e18) and converts, while
  // -9.3e18 lies below -2^63 and fails.
  const std::vector<Case> cases = {
      {7, 7},
      {-7, -7},
      {2.9, 2},
      {-2.9, -2},
      {true, 1},
      {false, 0},
      {" 12 ", 12},
      {"\t12\n", 12},
      {"+5", 5},
      {"-5", -5},
      {"1_000", 1000},
      {"1_0_0", 100},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {json(uint64_t{9223372036854775808ull}), std::nullopt},
      {json(uint64_t{9223372036854775807ull}), kMax},
      {1e300, std::nullopt},
      {-9.3e18, std::nullopt},
      {9.2e18, 9200000000000000000},
      {nullptr, std::nullopt},
      {json::array({1}), std::nullopt},
      {json::object(), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"12.5", std::nullopt},
      {"abc", std::nullopt},
      {"1__000", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_int(c.in), c.out) << compact(c.in);
}

// Zero, the empty text, null and an empty array are false. Any text with content is true, even
// "false" and "0", which is why an export switch sent as the text "false" turns on further down.
TEST(TruthRule, Table) {
  const std::vector<std::pair<json, bool>> cases = {
      {false, false}, {0, false},          {0.0, false},           {"", false},   {nullptr, false},
      {json::array(), false}, {true, true}, {1, true},             {-1, true},    {0.5, true},
      {"false", true}, {"0", true},        {json::array({0}), true}, {json::object({{"a", 1}}), true}};
  for (const auto& [v, t] : cases) EXPECT_EQ(is_true(v), t) << compact(v);
}

// Limits are counted in characters, not bytes: a two-byte character repeated 512 times is kept at
// 1024 bytes, and one more character drops the whole value. Nothing is shortened to fit.
TEST(ValidateParams, DropsLongKeysLongTextsObjectsAndFiltersArrays) {
  // One key at the limit and one just past it: the 64-character key must come through, the
  // 65-character one must vanish together with its value.
  const std::string k64(64, 'k'), k65(65, 'k');
  std::string t512, t513;
  for (int i = 0; i < 512; ++i) t512 += "\xC3\xA9";  // 512 code points, 1024 bytes
  t513 = t512 + "e";
  // Array items have a lower limit than plain text values. These 64 two-byte characters are kept
  // as an item, and the same text with "x" added, 65 characters, is left out.
  std::string e64;
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";
  json in = json::object();
  in["action"] = "style";
  in[k64] = 1;
  in[k65] = 1;
  in["font"] = t513;
  in["bgColor"] = t512;
  // Seven items go in and three come out in their old order. The number, the null, the nested
  // array and the text that is too long are removed without costing the rest of the array.
  in["list"] = json::array({"txt", 5, e64, e64 + "x", nullptr, json::array({"a"}), "csv"});
  // Dropped because it is an object, whereas the object under "coins" on the next line passes
  // whole, since setCoins needs its nested corners.
  in["obj"] = json::object({{"a", 1}});
  in["coins"] = json::object({{"A", {{"pts", 1}}}});
  // Null has to survive the cleaning and not turn into an absent key: adjustTime treats an absent
  // delta as 0 but a null one as a failed conversion.
  in["n"] = nullptr;
  in["b"] = false;
  in["f"] = 1.5;
  json out = validate_params(in);
  json expected = json::object();
  expected["action"] = "style";
  expected[k64] = 1;
  expected["bgColor"] = t512;
  expected["list"] = json::array({"txt", e64, "csv"});
  expected["coins"] = json::object({{"A", {{"pts", 1}}}});
  expected["n"] = nullptr;
  expected["b"] = false;
  expected["f"] = 1.5;
  EXPECT_EQ(compact(out), compact(expected));
  // Null, a number, a text and an array each give an empty object, not an error, so what follows
  // can look up parameters without checking the type first.
  for (const json& bad : {json(nullptr), json(5), json("x"), json::array({1})})
    EXPECT_EQ(validate_params(bad), json::object());
}

namespace {

// One row of a table: setup shapes the state, msg is sent once, then check looks at the result.
// setup may be null; check may not, because run_cases calls it without testing it, and an empty
// std::function throws.
struct ActionCase {
  const char* name;
  // With a null setup the row starts from the defaults that many expectations count on: phase
  // Ready, rounds of 300 s, 3 rounds and a rest of 60 s.
  std::function<void(MatchState&)> setup;  // runs at kT0
  json msg;                                 // the whole message, "action" included
  std::function<void(const MatchState&)> check;
};

// Each case on a fresh bare match at kT0: no folder, no thread, no Service.
void run_cases(const std::vector<ActionCase>& cases) {
  for (const auto& c : cases) {
    // Puts the row's name into every failure raised inside its check; without it a failure would
    // give just a line in the table.
    SCOPED_TRACE(c.name);
    BareMatch m;
    if (c.setup) c.setup(m.st);
    // The value act() returns is ignored here. ExportOutcomeNamesTheFolder is the test that looks
    // at it.
    m.act(c.msg);
    c.check(m.st);
  }
}

// Puts the match in a round with left_ms to go, without sending "start". A negative left_ms gives
// a deadline that has already passed, as if no pass of the loop had ended the round yet.
void running(MatchState& st, int64_t left_ms) {
  st.phase = Phase::Running;
  // Copies the round length as it is at this moment, so a setup that changes roundDuration after
  // this call keeps the old totalTime.
  st.totalTime = st.roundDuration;
  st.phaseEndTs = kT0 + left_ms;
}

}  // namespace

// "start" is expected to act from Ready and from a finished match, and to change nothing in a
// running round, a pause, a rest or the flash. For a running round the proof is the deadline: it
// stays at kT0 + 1000 and does not become kT0 + 300000.
TEST(Actions, StartStopPauseResumeReset) {
  run_cases({
      {"start from ready", nullptr, {{"action", "start"}},
       [](const MatchState& st) {
         EXPECT_EQ(st.phase, Phase::Running);
         // Deadlines are in milliseconds and lengths in seconds, hence 300000 here and 300 for
         // totalTime below.
         EXPECT_EQ(st.phaseEndTs, kT0 + 300000);
         EXPECT_EQ(st.totalTime, 300);
       }},
      {"start while running", [](MatchState& st) { running(st, 1000); }, {{"action", "start"}},
       [](const MatchState& st) { EXPECT_EQ(st.phaseEndTs, kT0 + 1000); }},
      {"start while paused", [](MatchState& st) { st.phase = Phase::Paused; st.pausedRemainingMs = 7; },
       {{"action", "start"}}, [](const MatchState& st) { EXPECT_EQ(st.phase, Phase::Paused); }},
      {"start during a rest", [](MatchState& st) { st.phase = Phase::Rest; st.phaseEndTs = kT0 + 9; },
       {{"action", "start"}}, [](const MatchState& st) { EXPECT_EQ(st.phase, Phase::Rest); }},
      {"start during the flash", [](MatchState& st) { st.phase = Phase::Ended; st.flashEndTs = kT0 + 100; },
       {{"action", "start"}}, [](const MatchState& st) { EXPECT_EQ(st.phase, Phase::Ended); }},
      {"start after a rest runs the prepared round",
       [](MatchState& st) { st.currentRound = 3; }, {{"action", "start"}},
       [](const MatchState& st) { EXPECT_EQ(st.currentRound, 3); EXPECT_EQ(st.phase, Phase::Running); }},
      {"start after a finished match",
       [](MatchState& st) {
         // This row and the flash row are both in Phase::Ended. What sets them apart is that
         // finished is true here and no flash deadline is set, so this start must be accepted.
         st.phase = Phase::Ended; st.finished = true; st.currentRound = 3;
         st.history.push_back({"Round 3", "05:00", "combat"});
       },
       {{"action", "start"}},
       [](const MatchState& st) {
         // Starting again goes back to round 1 and clears finished, but the entry from the
         // previous match stays in the history; "reset" is the action that empties it.
         EXPECT_EQ(st.currentRound, 1);
         EXPECT_FALSE(st.finished);
         EXPECT_EQ(st.history.size(), 1u);
       }},
      {"stop keeps the history",
       [](MatchState& st) {
         // The length is changed after running() has copied 300 into totalTime, so the 120
         // expected below can come only from "stop" recomputing it.
         running(st, 5000); st.currentRound = 2; st.roundDuration = 120;
         st.history.push_back({"Round 1", "02:00", "combat"});
       },
       {{"action", "stop"}},
       [](const MatchState& st) {
         EXPECT_EQ(st.phase, Phase::Ready);
         EXPECT_EQ(st.currentRound, 1);
         EXPECT_EQ(st.totalTime, 120);
         EXPECT_EQ(st.history.size(), 1u);
       }},
      {"reset empties the history",
       [](MatchState& st) {
         st.phase = Phase::Paused; st.pausedRemainingMs = 5; st.history.push_back({"Repos", "01:00", "rest"});
         st.coinA.pts = 4;
       },
       {{"action", "reset"}},
       [](const MatchState& st) {
         EXPECT_EQ(st.phase, Phase::Ready);
         EXPECT_TRUE(st.history.empty());
         EXPECT_FALSE(st.pausedRemainingMs);
         EXPECT_EQ(st.coinA.pts, 4) << "corners stay";
       }},
      {"pause while running", [](MatchState& st) { running(st, 12345); }, {{"action", "pause"}},
       [](const MatchState& st) {
         // A pause replaces the deadline by the time left: kT0 + 12345 minus the current kT0 gives
         // 12345 ms. The phase it came from is recorded too. With the deadline 50 ms in the past,
         // the next row expects 0 and not -50.
         EXPECT_EQ(st.phase, Phase::Paused);
         EXPECT_EQ(st.pausedRemainingMs, 12345);
         EXPECT_EQ(st.prePausePhase, Phase::Running);
       }},
      {"pause past the deadline keeps 0", [](MatchState& st) { running(st, -50); }, {{"action", "pause"}},
       [](const MatchState& st) { EXPECT_EQ(st.pausedRemainingMs, 0); }},
      {"pause during a rest", [](MatchState& st) { st.phase = Phase::Rest; st.phaseEndTs = kT0 + 9000; },
       {{"action", "pause"}}, [](const MatchState& st) { EXPECT_EQ(st.phase, Phase::Rest); }},
      {"resume", [](MatchState& st) { st.phase = Phase::Paused; st.pausedRemainingMs = 4000; },
       {{"action", "resume"}},
       [](const MatchState& st) {
         // The reverse of a pause: the 4000 ms left are added to the current time to make a new
         // deadline, and the stored remainder is cleared.
         EXPECT_EQ(st.phase, Phase::Running);
         EXPECT_EQ(st.phaseEndTs, kT0 + 4000);
         EXPECT_FALSE(st.pausedRemainingMs);
       }},
      {"resume when not paused", [](MatchState&) {}, {{"action", "resume"}},
       [](const MatchState& st) { EXPECT_EQ(st.phase, Phase::Ready); }},
  });
}

// In a round, a rest or a pause the time left is raised to at least 5 s: 20 s minus 60 s gives 5
// s. That holds for a delta of 0 as well, so 3 s left becomes 5 s. Time already overrun counts as
// 0 before adding, so -9 s plus 10 s gives 10 s and not 1 s. A delta that cannot be converted
// skips all of this, and 3 s stays 3 s.
TEST(Actions, AdjustTime) {
  run_cases({
      {"-60 with 20 s left", [](MatchState& st) { running(st, 20000); }, {{"action", "adjustTime"}, {"delta", -60}},
       [](const MatchState& st) { EXPECT_EQ(st.phaseEndTs, kT0 + 5000); }},
      {"0 with 3 s left", [](MatchState& st) { running(st, 3000); }, {{"action", "adjustTime"}, {"delta", 0}},
       [](const MatchState& st) { EXPECT_EQ(st.phaseEndTs, kT0 + 5000); }},
      {"absent delta counts as 0", [](MatchState& st) { running(st, 3000); }, {{"action", "adjustTime"}},
       [](const MatchState& st) { EXPECT_EQ(st.phaseEndTs, kT0 + 5000); }},
      {"past the deadline counts from 0", [](MatchState& st) { running(st, -9000); },
       {{"action", "adjustTime"}, {"delta", 10}},
       [](const MatchState& st) { EXPECT_EQ(st.phaseEndTs, kT0 + 10000); }},
      {"running keeps totalTime", [](MatchState& st) { running(st, 60000); },
       {{"action", "adjustTime"}, {"delta", 30}},
       [](const MatchState& st) {
         // The extra 30 s move the deadline from 60 s to 90 s away, while totalTime keeps the 300
         // s the round was started with.
         EXPECT_EQ(st.phaseEndTs, kT0 + 90000);
         EXPECT_EQ(st.totalTime, 300);
       }},
      {"rest", [](MatchState& st) { st.phase = Phase::Rest; st.phaseEndTs = kT0 + 30000; },
       {{"action", "adjustTime"}, {"delta", "+5"}},
       [](const MatchState& st) { EXPECT_EQ(st.phaseEndTs, kT0 + 35000); }},
      {"-600 in ready on a 300 s round", nullptr, {{"action", "adjustTime"}, {"delta", -600}},
       [](const MatchState& st) {
         // Before a round starts there is no deadline, so the delta changes the round length
         // itself: 300 - 600 is -300, raised to the minimum of 10 s, and totalTime follows.
         EXPECT_EQ(st.roundDuration, 10);
         EXPECT_EQ(st.totalTime, 10);
       }},
      {"1.9 is one second", nullptr, {{"action", "adjustTime"}, {"delta", 1.9}},
       [](const MatchState& st) { EXPECT_EQ(st.roundDuration, 301); }},
      {"letters change nothing", [](MatchState& st) { running(st, 3000); },
       {{"action", "adjustTime"}, {"delta", "abc"}},
       [](const MatchState& st) { EXPECT_EQ(st.phaseEndTs, kT0 + 3000); }},
      {"null changes nothing", [](MatchState& st) { running(st, 3000); },
       {{"action", "adjustTime"}, {"delta", nullptr}},
       [](const MatchState& st) { EXPECT_EQ(st.phaseEndTs, kT0 + 3000); }},
      {"paused, null remaining counts as 0", [](MatchState& st) { st.phase = Phase::Paused; },
       {{"action", "adjustTime"}, {"delta", 2}},
       [](const MatchState& st) { EXPECT_EQ(st.pausedRemainingMs, 5000); }},
      {"paused adds", [](MatchState& st) { st.phase = Phase::Paused; st.pausedRemainingMs = 10000; },
       {{"action", "adjustTime"}, {"delta", 20}},
       [](const MatchState& st) {
         // While paused the stored remainder changes: 10000 + 20000 ms. The overflow rows below
         // each fail at another step: converting to milliseconds, adding the current time, adding
         // to the paused remainder, or adding to the round length. Each must leave the old value
         // in place. kMin + 1000 added to 300 still fits in 64 bits, so that row is clamped to 10
         // and not refused.
         EXPECT_EQ(st.pausedRemainingMs, 30000);
         EXPECT_EQ(st.totalTime, 300);
       }},
      {"ended: nothing", [](MatchState& st) { st.phase = Phase::Ended; st.flashEndTs = kT0 + 10; },
       {{"action", "adjustTime"}, {"delta", 20}},
       [](const MatchState& st) { EXPECT_EQ(st.flashEndTs, kT0 + 10); }},
      // Overflow: the delta counts as a failed conversion.
      {"delta * 1000 overflows", [](MatchState& st) { running(st, 20000); },
       {{"action", "adjustTime"}, {"delta", kMax / 100}},
       [](const MatchState& st) { EXPECT_EQ(st.phaseEndTs, kT0 + 20000); }},
      {"negative delta * 1000 overflows", [](MatchState& st) { running(st, 20000); },
       {{"action", "adjustTime"}, {"delta", kMin / 100}},
       [](const MatchState& st) { EXPECT_EQ(st.phaseEndTs, kT0 + 20000); }},
      {"now + left overflows", [](MatchState& st) { running(st, 20000); },
       {{"action", "adjustTime"}, {"delta", kMax / 1000 - 100}},
       [](const MatchState& st) { EXPECT_EQ(st.phaseEndTs, kT0 + 20000); }},
      {"paused sum overflows", [](MatchState& st) { st.phase = Phase::Paused; st.pausedRemainingMs = kMax - 10; },
       {{"action", "adjustTime"}, {"delta", 1}},
       [](const MatchState& st) { EXPECT_EQ(st.pausedRemainingMs, kMax - 10); }},
      {"ready sum overflows", [](MatchState& st) { st.roundDuration = 300; },
       {{"action", "adjustTime"}, {"delta", kMax}},
       [](const MatchState& st) { EXPECT_EQ(st.roundDuration, 300); }},
      {"ready length whose deadline would overflow", nullptr,
       {{"action", "adjustTime"}, {"delta", kMax / 1000}},
       [](const MatchState& st) { EXPECT_EQ(st.roundDuration, 300); }},
      {"ready: hugely negative is clamped", nullptr, {{"action", "adjustTime"}, {"delta", kMin + 1000}},
       [](const MatchState& st) { EXPECT_EQ(st.roundDuration, 10); }},
  });
}

// A number 0 counts as "not given" for durationSec and rounds, in line with the truth rule above:
// durationSec 0 lets duration be used, and rounds 0 changes nothing. The text "0" is true, so it
// is converted and raised to 1 round. In the same way "abc" is true and then fails, and duration
// is not consulted. For rest, 0 is a real value. Rounds end up within 1 to 99, rest within 0 to
// 3600 s.
TEST(Actions, Settings) {
  run_cases({
      {"durationSec 5 gives 10", nullptr, {{"action", "settings"}, {"durationSec", 5}},
       [](const MatchState& st) {
         // 5 s is raised to the 10 s minimum. The match is still in Ready, so totalTime takes the
         // new length at once.
         EXPECT_EQ(st.roundDuration, 10);
         EXPECT_EQ(st.totalTime, 10);
       }},
      {"durationSec 0 then duration 3 minutes", nullptr,
       {{"action", "settings"}, {"durationSec", 0}, {"duration", 3}},
       [](const MatchState& st) { EXPECT_EQ(st.roundDuration, 180); }},
      {"durationSec letters: duration not consulted", nullptr,
       {{"action", "settings"}, {"durationSec", "abc"}, {"duration", 3}},
       [](const MatchState& st) { EXPECT_EQ(st.roundDuration, 300); }},
      {"durationSec as text with underscores", nullptr, {{"action", "settings"}, {"durationSec", " 1_200 "}},
       [](const MatchState& st) { EXPECT_EQ(st.roundDuration, 1200); }},
      {"no upper limit", nullptr, {{"action", "settings"}, {"durationSec", 6000}},
       [](const MatchState& st) { EXPECT_EQ(st.roundDuration, 6000); }},
      {"durationSec whose deadline would overflow", nullptr,
       {{"action", "settings"}, {"durationSec", kMax / 1000}},
       [](const MatchState& st) { EXPECT_EQ(st.roundDuration, 300); }},
      {"duration * 60 overflows", nullptr, {{"action", "settings"}, {"duration", kMax / 30}, {"rounds", 5}},
       [](const MatchState& st) {
         // kMax / 30 minutes times 60 is about twice kMax, so the length is left alone. The
         // failure must not end the action, because rounds is read after it.
         EXPECT_EQ(st.roundDuration, 300);
         EXPECT_EQ(st.totalRounds, 5) << "the later steps still run";
       }},
      {"rounds 0 unchanged", nullptr, {{"action", "settings"}, {"rounds", 0}},
       [](const MatchState& st) { EXPECT_EQ(st.totalRounds, 3); }},
      {"rounds 150 gives 99", nullptr, {{"action", "settings"}, {"rounds", 150}},
       [](const MatchState& st) { EXPECT_EQ(st.totalRounds, 99); }},
      {"rounds huge gives 99", nullptr, {{"action", "settings"}, {"rounds", "9223372036854775807"}},
       [](const MatchState& st) { EXPECT_EQ(st.totalRounds, 99); }},
      {"rounds beyond 64 bits unchanged", nullptr, {{"action", "settings"}, {"rounds", "9223372036854775808"}},
       [](const MatchState& st) { EXPECT_EQ(st.totalRounds, 3); }},
      {"rounds text 0 gives 1", nullptr, {{"action", "settings"}, {"rounds", "0"}},
       [](const MatchState& st) { EXPECT_EQ(st.totalRounds, 1); }},
      {"rest 0", nullptr, {{"action", "settings"}, {"rest", 0}},
       [](const MatchState& st) { EXPECT_EQ(st.restDuration, 0); }},
      {"rest 5000 gives 3600", nullptr, {{"action", "settings"}, {"rest", 5000}},
       [](const MatchState& st) { EXPECT_EQ(st.restDuration, 3600); }},
      {"rest negative huge gives 0", nullptr, {{"action", "settings"}, {"rest", kMin}},
       [](const MatchState& st) { EXPECT_EQ(st.restDuration, 0); }},
      {"rest null unchanged", nullptr, {{"action", "settings"}, {"rest", nullptr}},
       [](const MatchState& st) { EXPECT_EQ(st.restDuration, 60); }},
      {"during a running round", [](MatchState& st) { running(st, 100000); },
       {{"action", "settings"}, {"durationSec", 120}},
       [](const MatchState& st) {
         // The new length waits for a later round. The round in progress keeps its total of 300 s
         // and its deadline, so the clock on show does not jump.
         EXPECT_EQ(st.roundDuration, 120);
         EXPECT_EQ(st.totalTime, 300);
         EXPECT_EQ(st.phaseEndTs, kT0 + 100000);
       }},
  });
}

TEST(Actions, StyleAndCountMode) {
  // One text at the length limit for a value and one just past it. The longer one is dropped
  // whole, so the font keeps its default and is not cut to 512 characters.
  const std::string t512(512, 'f'), t513(513, 'f');
  run_cases({
      {"style stores font and bgType as sent, colours only as CSS colours", nullptr,
       {{"action", "style"}, {"color", "#ff0000"}, {"font", 12}, {"bgType", nullptr}, {"bgColor", {"a", "b"}}},
       [](const MatchState& st) {
         // Font and bgType take a number or even null as sent. The array given for bgColor is made
         // of short texts and so passes the parameter cleaning; it is the colour check that
         // refuses it and leaves #000000.
         EXPECT_EQ(st.timerColor, "#ff0000");
         EXPECT_EQ(st.timerFont, 12);
         EXPECT_TRUE(st.bgType.is_null());
         EXPECT_EQ(st.bgColor, "#000000");
       }},
      {"absent keys keep their fields", nullptr, {{"action", "style"}, {"bgColor", "#111111"}},
       [](const MatchState& st) {
         EXPECT_EQ(st.timerColor, "#ffffff");
         EXPECT_EQ(st.bgColor, "#111111");
       }},
      {"a 513-character font is dropped", nullptr, {{"action", "style"}, {"font", t513}},
       [](const MatchState& st) { EXPECT_EQ(st.timerFont, "'Segoe UI', system-ui, sans-serif"); }},
      {"a 512-character font is kept", nullptr, {{"action", "style"}, {"font", t512}},
       [t512](const MatchState& st) { EXPECT_EQ(st.timerFont, t512); }},
      {"an object value is dropped", nullptr, {{"action", "style"}, {"color", {{"r", 1}}}},
       [](const MatchState& st) { EXPECT_EQ(st.timerColor, "#ffffff"); }},
      {"countup", nullptr, {{"action", "setCountMode"}, {"mode", "countup"}},
       [](const MatchState& st) { EXPECT_EQ(st.countMode, "countup"); }},
      {"without mode: countdown", [](MatchState& st) { st.countMode = "countup"; }, {{"action", "setCountMode"}},
       [](const MatchState& st) { EXPECT_EQ(st.countMode, "countdown"); }},
      {"mode up: unchanged", [](MatchState& st) { st.countMode = "countup"; },
       {{"action", "setCountMode"}, {"mode", "up"}},
       [](const MatchState& st) { EXPECT_EQ(st.countMode, "countup"); }},
      {"mode not a text: unchanged", [](MatchState& st) { st.countMode = "countup"; },
       {{"action", "setCountMode"}, {"mode", 1}},
       [](const MatchState& st) { EXPECT_EQ(st.countMode, "countup"); }},
  });
}

// Each member is judged by itself, so one bad value does not cost the others. advMode differs from
// the export switch: left out of the message, it is turned off and not kept.
TEST(Actions, SetCoins) {
  const std::string n64(64, 'n'), n65(65, 'n');
  run_cases({
      {"counts converted and raised to 0", nullptr,
       {{"action", "setCoins"},
        {"advMode", true},
        {"coins", {{"A", {{"pts", -3}, {"warn", "7"}, {"pen", 2.5}}}, {"B", {{"pts", "x"}, {"warn", 1}}}}},
        {"coinsTs", 1700000000123}},
       [](const MatchState& st) {
         // "yes" is not needed here, true is sent; of A's counts, -3 is raised to 0, "7" is
         // converted and 2.5 is cut to 2. B's "x" fails, and its warn of 1 is still stored.
         EXPECT_TRUE(st.advMode);
         EXPECT_EQ(st.coinA.pts, 0);
         EXPECT_EQ(st.coinA.warn, 7);
         EXPECT_EQ(st.coinA.pen, 2);
         EXPECT_EQ(st.coinB.pts, 0) << "a failed conversion skips the member";
         EXPECT_EQ(st.coinB.warn, 1);
         EXPECT_EQ(st.coinsTs, 1700000000123);
       }},
      {"names: text of at most 64 characters", [](MatchState& st) { st.advMode = true; },
       {{"action", "setCoins"},
        {"coins", {{"A", {{"name", n65}, {"color", 5}}}, {"B", {{"name", n64}, {"color", "#123456"}}}}}},
       [n64](const MatchState& st) {
         EXPECT_FALSE(st.advMode) << "absent advMode turns it off";
         // The 65-character name is refused, not shortened, and the number 5 is no colour, so A
         // keeps both defaults. B's name is exactly at the limit and is stored.
         EXPECT_EQ(st.coinA.name, "Coin Rouge");
         EXPECT_EQ(st.coinA.color, "#E24B4A");
         EXPECT_EQ(st.coinB.name, n64);
         EXPECT_EQ(st.coinB.color, "#123456");
       }},
      {"a name of 64 characters outside ASCII", nullptr,
       {{"action", "setCoins"}, {"coins", {{"A", {{"name", [] {
                                                     // 64 characters of two bytes each. The check expects
                                                     // 128 bytes stored, which shows that the name limit
                                                     // counts characters.
                                                     std::string s;
                                                     for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
                                                     return s;
                                                   }()}}}}}},
       [](const MatchState& st) { EXPECT_EQ(st.coinA.name.size(), 128u); }},
      {"coins not an object: corners stay, advMode and coinsTs applied", nullptr,
       {{"action", "setCoins"}, {"advMode", "yes"}, {"coins", 5}, {"coinsTs", "42"}},
       [](const MatchState& st) {
         // "yes" counts as true by the truth rule and "42" converts to 42. A "coins" of the wrong
         // type skips the corners but not the steps around them.
         EXPECT_TRUE(st.advMode);
         EXPECT_EQ(st.coinA.name, "Coin Rouge");
         EXPECT_EQ(st.coinsTs, 42);
       }},
      {"a corner that is not an object stays", nullptr,
       {{"action", "setCoins"}, {"coins", {{"A", "x"}, {"B", {{"pts", 3}}}}}},
       [](const MatchState& st) {
         // A's value is a text and is skipped, which must not prevent B from being read.
         EXPECT_EQ(st.coinA.pts, 0);
         EXPECT_EQ(st.coinB.pts, 3);
       }},
      {"coinsTs unconvertible stays", [](MatchState& st) { st.coinsTs = 9; },
       {{"action", "setCoins"}, {"coinsTs", "soon"}}, [](const MatchState& st) { EXPECT_EQ(st.coinsTs, 9); }},
  });
}

TEST(Actions, Score) {
  // All three parameters are json and not typed values, so that a row can also send an array as
  // the corner or a text as the delta.
  auto score = [](json corner, json field, json delta) {
    return json{{"action", "score"}, {"corner", corner}, {"field", field}, {"delta", delta}};
  };
  // Builds the check for corner A's three counts and the time stamp. In the rows, kT0 as ts means
  // the action was taken and stamped, and 5 means it was ignored. The lambda is returned, so it
  // must capture by value; references to these parameters would dangle.
  auto counts = [](int64_t pts, int64_t warn, int64_t pen, std::optional<int64_t> ts) {
    return [=](const MatchState& st) {
      EXPECT_EQ(st.coinA.pts, pts);
      EXPECT_EQ(st.coinA.warn, warn);
      EXPECT_EQ(st.coinA.pen, pen);
      EXPECT_EQ(st.coinsTs, ts);
    };
  };
  // Starts from 3 points and a stamp of 5, which differs from kT0, so a stamp written by an
  // ignored action would show. From 3, a delta of -1.9 is cut to -1 and gives 2, and -10 gives -7,
  // raised to 0.
  auto three = [](MatchState& st) {
    st.coinA.pts = 3;
    st.coinsTs = 5;
  };
  run_cases({
      {"a point for A, stamped with the service's time", nullptr, score("A", "pts", 1), counts(1, 0, 0, kT0)},
      {"warnings and penalties", nullptr, score("A", "warn", 2), counts(0, 2, 0, kT0)},
      {"delta by the integer conversion", nullptr, score("A", "pen", "+4"), counts(0, 0, 4, kT0)},
      {"a fraction is cut toward zero", three, score("A", "pts", -1.9), counts(2, 0, 0, kT0)},
      {"never below 0", three, score("A", "pts", -10), counts(0, 0, 0, kT0)},
      {"the lowest delta", three, score("A", "pts", kMin), counts(0, 0, 0, kT0)},
      {"an overflow changes nothing", [](MatchState& st) { st.coinA.pts = kMax; }, score("A", "pts", 1),
       [](const MatchState& st) { EXPECT_EQ(st.coinA.pts, kMax); }},
      {"delta unconvertible", three, score("A", "pts", "two"), counts(3, 0, 0, 5)},
      {"delta absent", three, json{{"action", "score"}, {"corner", "A"}, {"field", "pts"}}, counts(3, 0, 0, 5)},
      {"unknown corner", three, score("C", "pts", 1), counts(3, 0, 0, 5)},
      {"corner not a text", three, score(json::array({"A"}), "pts", 1), counts(3, 0, 0, 5)},
      {"unknown field", three, score("A", "name", 1), counts(3, 0, 0, 5)},
      {"B only", nullptr, score("B", "pts", 2),
       [](const MatchState& st) {
         // Scoring B must leave A's count, B's name and advMode alone, unlike setCoins, which
         // turns advMode off when it is absent.
         EXPECT_EQ(st.coinA.pts, 0);
         EXPECT_EQ(st.coinB.pts, 2);
         EXPECT_EQ(st.coinB.name, "Coin Bleu");
         EXPECT_FALSE(st.advMode);
       }},
  });
}

// Each thread has its own counter on the same corner. A total below 500 could mean that one action
// wrote an old copy of the corner over a point the other had just added.
TEST(Actions, ScoresFromSeveralThreadsAllCount) {
  TestService t(nullptr, false);
  Service& s = *t.svc;
  std::vector<std::thread> threads;
  for (const char* field : {"pts", "warn"})
    threads.emplace_back([&s, field] {
      for (int i = 0; i < 500; ++i)
        apply_action(s, "score", {{"action", "score"}, {"corner", "A"}, {"field", field}, {"delta", 1}});
    });
  // Both threads must be done before the snapshot, or it would hold partial totals.
  for (auto& th : threads) th.join();
  json snap = snapshot(s);
  EXPECT_EQ(snap["coins"]["A"]["pts"], 500);
  EXPECT_EQ(snap["coins"]["A"]["warn"], 500);
  // Pins the size of the snapshot: adding or removing a member has to be matched here.
  EXPECT_EQ(snap.size(), 30u);  // the 29 members and "bout"
}

TEST(Actions, Export) {
  run_cases({
      {"formats filtered, repeats kept", nullptr,
       {{"action", "export"}, {"enabled", 1}, {"formats", {"txt", "pdf", "txt", "json"}}},
       [](const MatchState& st) {
         // The number 1 counts as true. "pdf" is not among the accepted formats and is removed;
         // the others keep their order, including the second "txt".
         EXPECT_TRUE(st.exportEnabled);
         EXPECT_EQ(st.exportFormats, (std::vector<std::string>{"txt", "txt", "json"}));
       }},
      {"formats as a text gives an empty array", [](MatchState& st) { st.exportFormats = {"csv"}; },
       {{"action", "exportConfig"}, {"formats", "txt"}},
       [](const MatchState& st) { EXPECT_TRUE(st.exportFormats.empty()); }},
      {"enabled as the text false counts as true", nullptr, {{"action", "export"}, {"enabled", "false"}},
       [](const MatchState& st) { EXPECT_TRUE(st.exportEnabled); }},
      {"enabled absent keeps the switch", [](MatchState& st) { st.exportEnabled = true; },
       {{"action", "export"}, {"formats", {"csv"}}}, [](const MatchState& st) { EXPECT_TRUE(st.exportEnabled); }},
      {"formats a number: enabled applied, the rest not", [](MatchState& st) { st.exportFormats = {"csv"}; },
       {{"action", "export"}, {"enabled", true}, {"formats", 5}, {"exportDir", "/srv/clock"}},
       [](const MatchState& st) {
         // The order of steps shows here: enabled is applied first, then formats of the wrong type
         // ends the action, so the old list stays. A text differs from a number: "txt" in the row
         // above empties the list instead.
         EXPECT_TRUE(st.exportEnabled);
         EXPECT_EQ(st.exportFormats, (std::vector<std::string>{"csv"}));
       }},
  });
}

// The action names the folder for its caller to change to: trimmed, only when
// it is a non-blank text, and only when the action got that far.
TEST(Actions, ExportOutcomeNamesTheFolder) {
  // An empty optional tells the caller to keep its folder. In the row with formats 5 the folder is
  // valid but is not reached, as formats is read before it. The settings row shows that the same
  // parameter under another action is ignored.
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {{{"action", "export"}, {"exportDir", "   "}}, std::nullopt},
      {{{"action", "export"}, {"exportDir", 7}}, std::nullopt},
      {{{"action", "export"}}, std::nullopt},
      {{{"action", "exportConfig"}, {"exportDir", "  /srv/clock\t"}}, "/srv/clock"},
      {{{"action", "export"}, {"formats", 5}, {"exportDir", "/srv/clock"}}, std::nullopt},
      {{{"action", "settings"}, {"exportDir", "/srv/clock"}}, std::nullopt},
  };
  // A bare match has no folder to change, so this checks just the name handed back. The next test
  // goes through apply_action and checks the change itself.
  for (const auto& [msg, dir] : cases) {
    BareMatch m;
    EXPECT_EQ(m.act(msg).export_dir, dir) << compact(msg);
  }
}

TEST(Actions, ExportFolderThroughTheAction) {
  TestService t(nullptr, false);
  Service& s = *t.svc;
  const std::string before = s.export_dir();
  apply_action(s, "export", {{"action", "export"}, {"exportDir", "   "}});
  EXPECT_EQ(s.export_dir(), before) << "blank: the folder stays";
  apply_action(s, "export", {{"action", "export"}, {"exportDir", 7}});
  EXPECT_EQ(s.export_dir(), before);
  // Neither "new" nor "nested" exists in the test's own directory, so the check below also shows
  // that missing parent folders are created.
  const std::string target = t.dir.path() + "/new/nested";
  apply_action(s, "exportConfig", {{"action", "exportConfig"}, {"exportDir", "  " + target + "\t"}});
  EXPECT_EQ(s.export_dir(), target);
  EXPECT_TRUE(is_directory(target));
  // The folder is stored in the preferences as well, in its trimmed form. PREFS is shared and has
  // its own lock, separate from the one for the match state.
  MutexLock g(s.PREFS_LOCK);
  EXPECT_EQ(s.PREFS["exportDir"], target);
}

TEST(Actions, NamesOutsideTheVocabularyAreIgnored) {
  // Pins the size of the vocabulary, so adding or removing an action has to be matched here.
  EXPECT_EQ(VALID_ACTIONS.size(), 33u);
  TestService t(nullptr, false);
  Service& s = *t.svc;
  // The whole snapshot as text is the measure of "nothing changed", which works because two
  // snapshots of an untouched match are identical.
  const std::string before = compact(snapshot(s));
  // Names are matched exactly, so "START" is not "start". Names that are not texts, including an
  // array holding a valid name, are ignored without an error.
  for (const json& name : {json("ping"), json("register"), json(""), json(nullptr), json(5), json("START"),
                           json::array({"start"})})
    apply_action(s, name, {{"action", name}});
  // Parameters that are not an object: the action runs without them.
  apply_action(s, "adjustTime", json::array({1, 2}));
  // Also covers the adjustTime just above: without parameters its delta counts as 0, and 300 + 0
  // in Ready leaves the round length as it was.
  EXPECT_EQ(compact(snapshot(s)), before);
  apply_action(s, "start", json("not an object"));
  // st is read directly here, so LOCK is held for the read; snapshot() is called without it.
  MutexLock g(s.LOCK);
  EXPECT_EQ(s.st.phase, Phase::Running);
}

// The threads interleave differently on each run, so no exact final state can be expected. The
// test checks two rules that must hold whatever the order was.
TEST(Actions, ConcurrentActionsAndPassesKeepTheStateConsistent) {
  TestService t(nullptr, false);
  Service& s = *t.svc;
  std::vector<std::thread> threads;
  // Four threads run the same list of actions. k is captured by value because the loop goes on
  // changing it while the threads run.
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      const char* names[] = {"start", "pause", "resume", "adjustTime", "stop", "settings"};
      for (int i = 0; i < 300; ++i) {
        // Shifts each thread by one place: thread 0 begins with "start", thread 1 with "pause",
        // thread 2 with "resume". Over 300 turns each thread sends each of the six actions 50
        // times.
        const char* n = names[(i + k) % 6];
        // One message serves all six actions: adjustTime uses delta, settings uses rounds and
        // rest, and the others need none of them.
        apply_action(s, n, {{"action", n}, {"delta", 3}, {"rounds", 2}, {"rest", 0}});
        // 1200 steps of 700 ms move the clock 840 s in total, well beyond a 300 s round, so
        // deadlines can pass while the actions are still arriving.
        t.clock->advance_ms(700);
      }
    });
  // The passes are made by hand on this thread and compete with the four others for the state, so
  // phases can change between any two actions.
  TickLoop loop(s);
  for (int i = 0; i < 500; ++i) loop.pass();
  // The snapshot must come after the last action. The join is needed in any case, since destroying
  // a std::thread that is still joinable ends the program.
  for (auto& th : threads) th.join();
  json snap = snapshot(s);
  // The clock may have moved beyond a deadline after the last pass, and even then the time left
  // must be shown as 0 or more.
  EXPECT_GE(snap["timeLeftMs"].get<int64_t>(), 0);
  // Settings lowers the number of rounds from 3 to 2 while rounds are being played; the current
  // round must not end up above the new total.
  EXPECT_LE(snap["currentRound"].get<int64_t>(), snap["totalRounds"].get<int64_t>());
}
