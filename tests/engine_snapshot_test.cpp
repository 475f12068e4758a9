// The snapshot: its member order, the values derived from the remaining time,
// and both encodings byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include <functional>
#include <vector>

#include "engine/engine.h"
#include "support/bare_match.h"
#include "support/test_support.h"
#include "util/files.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Has to be the time at which a BareMatch starts: the deadlines in the table below are set from
// it, and another value would shift every remaining time.
constexpr int64_t kT0 = 1'700'000'000'000;

// Gives the names in the order in which the object is walked. This tells something about the
// snapshot only as long as json keeps its members in the order of insertion.
std::vector<std::string> keys_of(const json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

// Whole lists are compared, so a member that is missing, added or moved fails here. A new member
// of the snapshot needs its place in these lists and in the fixed texts further down.
TEST(Snapshot, MembersInFixedOrder) {
  TestService t(nullptr, false);
  json s = snapshot(*t.svc);
  const std::vector<std::string> expected = {
      "phase",       "currentRound", "totalRounds", "roundDuration", "restDuration", "totalTime",
      "timeLeftMs",  "timeLeft",     "minutes",     "seconds",       "display",      "countMode",
      "timerColor",  "timerFont",    "bgType",      "bgColor",       "history",      "finished",
      "serverTime",  "exportEnabled", "exportFormats", "exportDir",  "exportActive", "vpsHost",
      "tunnelStatus", "tunnelUrl",   "coinsTs",     "coins",         "connStatus",
      "bout"};
  EXPECT_EQ(keys_of(s), expected);
  EXPECT_EQ(keys_of(s["bout"]), (std::vector<std::string>{"result", "timers", "timerSettings", "undo", "log", "number",
                                                           "queue", "announce", "recovery", "records", "unsaved",
                                                           "refused", "judging", "knockdowns"}));
  EXPECT_EQ(keys_of(s["bout"]["judging"]),
            (std::vector<std::string>{"system", "judges", "decision", "locked", "deductions"}));
  EXPECT_EQ(keys_of(s["bout"]["queue"]), (std::vector<std::string>{"items", "pos", "loaded", "import"}));
  EXPECT_EQ(keys_of(s["coins"]), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(keys_of(s["coins"]["A"]), (std::vector<std::string>{"name", "color", "pts", "warn", "pen"}));
  EXPECT_EQ(keys_of(s["connStatus"]), (std::vector<std::string>{"local", "lan", "tunnel"}));
}

// The bout member at its defaults: no result, three idle side timers of 2:00,
// nothing to undo, an empty log.
constexpr const char* kBoutCompact =
    R"("bout":{"result":null,"timers":[)"
    R"({"id":"A","state":"idle","mode":"down","lengthMs":120000,"timeLeftMs":120000,"display":"02:00","endTs":0,"endedTs":0},)"
    R"({"id":"B","state":"idle","mode":"down","lengthMs":120000,"timeLeftMs":120000,"display":"02:00","endTs":0,"endedTs":0},)"
    R"({"id":"N","state":"idle","mode":"down","lengthMs":120000,"timeLeftMs":120000,"display":"02:00","endTs":0,"endedTs":0}],)"
    R"("timerSettings":{"injuryMs":120000,"neutralMs":120000,"neutralMode":"down","pauseClock":true},"undo":[],"log":[],)"
    R"("number":1,"queue":{"items":[],"pos":0,"loaded":false,"import":null},"announce":true,"recovery":null,"records":[],"unsaved":[],"refused":null,)"
    R"("judging":{"system":"points","judges":[],"decision":null,"locked":[],"deductions":[]},"knockdowns":{"A":0,"B":0}})";

// The defaults, encoded both ways, compared with fixed text. The history and
// a non-ASCII corner name show the nested orders and the \u escapes.
TEST(Snapshot, BothEncodingsByteForByte) {
  TestService t([](ServiceOptions& o) { o.vps_host = "relay.example:8443"; }, false);
  Service& s = *t.svc;
  {
    // The state is shared with the service and is changed only under LOCK; the block gives the
    // lock back before the snapshot is taken.
    MutexLock g(s.LOCK);
    s.st.history.push_back({"Round 1", "05:00", "combat"});
    // A hex escape runs on for as long as hex digits follow. The one before "ge" ends there
    // because g is none; a letter from a to f in that place would be read into the escape.
    s.st.coinA.name = "Coin Ro\xC3\xA9ge \xF0\x9F\xA5\x8A";  // é and a boxing glove (outside the BMP)
    // Formats alone do not make the export active: exportEnabled is still off, so exportActive is
    // expected as false.
    s.st.exportFormats = {"txt", "csv"};
  }
  // The folder differs from run to run, so its text is worked out here and put into both expected
  // texts through dump(), which adds the quotes and escapes what JSON requires.
  const std::string dir = absolute_normalised(t.dir.path() + "/exports");
  // No client has been seen on any of the three ways in: the age is null then, not 0, which would
  // mean just now.
  const std::string conn_compact =
      R"({"local":{"connected":false,"lastSeenAgo":null},"lan":{"connected":false,"lastSeenAgo":null},)"
      R"("tunnel":{"connected":false,"lastSeenAgo":null}})";
  const std::string conn_spaced =
      R"({"local": {"connected": false, "lastSeenAgo": null}, "lan": {"connected": false, "lastSeenAgo": null}, )"
      R"("tunnel": {"connected": false, "lastSeenAgo": null}})";
  const std::string compact_expected =
      R"({"phase":"ready","currentRound":1,"totalRounds":3,"roundDuration":300,"restDuration":60,"totalTime":300,)"
      R"("timeLeftMs":300000,"timeLeft":300,"minutes":5,"seconds":0,"display":"05:00","countMode":"countdown",)"
      R"("timerColor":"#ffffff","timerFont":"'Segoe UI', system-ui, sans-serif","bgType":"color",)"
      R"("bgColor":"#000000","history":[{"label":"Round 1","duration":"05:00","type":"combat"}],)"
      R"("finished":false,"serverTime":1700000000000,"exportEnabled":false,"exportFormats":["txt","csv"],)"
      R"("exportDir":)" + json(dir).dump() + R"(,"exportActive":false,"vpsHost":"relay.example:8443",)"
      R"("tunnelStatus":"stopped","tunnelUrl":"","coinsTs":0,)"
      R"("coins":{"A":{"name":"Coin Ro\u00e9ge \ud83e\udd4a","color":"#E24B4A","pts":0,"warn":0,"pen":0},)"
      R"("B":{"name":"Coin Bleu","color":"#64b5f6","pts":0,"warn":0,"pen":0}},"connStatus":)" + conn_compact + "," + kBoutCompact + "}";
  // The same members as above with a space after each comma and colon. The bout part is taken from
  // the compact text: + 7 steps over the seven characters of "bout": so that a plain object is
  // left to parse, which spaced() then writes.
  const std::string spaced_expected =
      R"({"phase": "ready", "currentRound": 1, "totalRounds": 3, "roundDuration": 300, "restDuration": 60, )"
      R"("totalTime": 300, "timeLeftMs": 300000, "timeLeft": 300, "minutes": 5, "seconds": 0, "display": "05:00", )"
      R"("countMode": "countdown", "timerColor": "#ffffff", "timerFont": "'Segoe UI', system-ui, sans-serif", )"
      R"("bgType": "color", "bgColor": "#000000", )"
      R"("history": [{"label": "Round 1", "duration": "05:00", "type": "combat"}], "finished": false, )"
      R"("serverTime": 1700000000000, "exportEnabled": false, "exportFormats": ["txt", "csv"], )"
      R"("exportDir": )" + json(dir).dump() + R"(, "exportActive": false, "vpsHost": "relay.example:8443", )"
      R"("tunnelStatus": "stopped", "tunnelUrl": "", "coinsTs": 0, )"
      R"("coins": {"A": {"name": "Coin Ro\u00e9ge \ud83e\udd4a", "color": "#E24B4A", "pts": 0, "warn": 0, "pen": 0}, )"
      R"("B": {"name": "Coin Bleu", "color": "#64b5f6", "pts": 0, "warn": 0, "pen": 0}}, "connStatus": )" +
      conn_spaced + ", \"bout\": " + spaced(json::parse(kBoutCompact + 7)) + "}";
  // One snapshot feeds both encodings, so they cannot differ in their values.
  json snap = snapshot(s);
  EXPECT_EQ(compact(snap), compact_expected);
  EXPECT_EQ(spaced(snap), spaced_expected);
}

// One row: a state set up at kT0, then the clock moved on, then the values read.
struct TimeCase {
  const char* name;
  // Writes the fields directly instead of sending actions, so a row can also hold states such as a
  // pause without a remaining time.
  std::function<void(MatchState&)> setup;
  // Passed without a step: the phase stays as set, and whatever changes comes from the snapshot's
  // own reckoning.
  int64_t advance_ms;
  // time_left is time_left_ms rounded up to whole seconds: 4200 gives 5, 1 gives 1 and 0 stays 0.
  int64_t time_left_ms, time_left;
  const char* display;
};

// Remaining time is held at 0 once a deadline has passed and rounded up to seconds. Counting up
// shows the phase length less those rounded seconds, so both modes change at the same instant.
TEST(Snapshot, RemainingAndShownTime) {
  // Counting up with 4200 ms left: 300 - 5 = 295 s, shown as 04:55. With 400 s left of 300 the
  // difference would be negative and is held at 00:00. In the last row the remainder is not a
  // whole number of seconds, so the division plus 1 is the rounded-up value.
  const std::vector<TimeCase> cases = {
      {"ready shows the round length", [](MatchState&) {}, 0, 300000, 300, "05:00"},
      {"count-up ready still shows the length", [](MatchState& st) { st.countMode = "countup"; }, 0, 300000, 300,
       "05:00"},
      {"running 4200 ms left, count-down",
       [](MatchState& st) { st.phase = Phase::Running; st.phaseEndTs = kT0 + 4200; }, 0, 4200, 5, "00:05"},
      {"running 4200 ms left, count-up",
       [](MatchState& st) { st.phase = Phase::Running; st.phaseEndTs = kT0 + 4200; st.countMode = "countup"; }, 0, 4200,
       5, "04:55"},
      {"1 ms left still shows a second",
       [](MatchState& st) { st.phase = Phase::Running; st.phaseEndTs = kT0 + 1; }, 0, 1, 1, "00:01"},
      {"first count-up snapshot after the start",
       [](MatchState& st) { st.phase = Phase::Running; st.phaseEndTs = kT0 + 300000; st.countMode = "countup"; }, 0,
       300000, 300, "00:00"},
      {"count-up with more left than the phase length",
       [](MatchState& st) { st.phase = Phase::Running; st.phaseEndTs = kT0 + 400000; st.countMode = "countup"; }, 0,
       400000, 400, "00:00"},
      {"ended, count-down", [](MatchState& st) { st.phase = Phase::Ended; }, 0, 0, 0, "00:00"},
      {"ended, count-up never shows the full length",
       [](MatchState& st) { st.phase = Phase::Ended; st.countMode = "countup"; }, 0, 0, 0, "00:00"},
      {"6000 s in ready", [](MatchState& st) { st.roundDuration = st.totalTime = 6000; }, 0, 6000000, 6000,
       "100:00"},
      {"paused with 0 ms", [](MatchState& st) { st.phase = Phase::Paused; st.pausedRemainingMs = 0; }, 0, 0, 0, "00:00"},
      {"paused with null counts as 0", [](MatchState& st) { st.phase = Phase::Paused; }, 0, 0, 0, "00:00"},
      {"paused stands still",
       [](MatchState& st) { st.phase = Phase::Paused; st.pausedRemainingMs = 61500; }, 100000, 61500, 62, "01:02"},
      {"past the deadline, before the step",
       [](MatchState& st) { st.phase = Phase::Running; st.phaseEndTs = kT0 + 1000; }, 5000, 0, 0, "00:00"},
      {"rest counts down",
       [](MatchState& st) { st.phase = Phase::Rest; st.totalTime = 60; st.phaseEndTs = kT0 + 60000; }, 30500, 29500, 30,
       "00:30"},
      {"rest counts up",
       [](MatchState& st) {
         // totalTime is the length of the phase now running, so a rest brings its own 60 s. After
         // 30.5 s, 29500 ms are left, rounded to 30, and 60 - 30 gives 00:30, the same as counting
         // down.
         st.phase = Phase::Rest; st.totalTime = 60; st.phaseEndTs = kT0 + 60000; st.countMode = "countup";
       },
       30500, 29500, 30, "00:30"},
      {"a deadline at the far end of the range does not overflow",
       [](MatchState& st) { st.phase = Phase::Running; st.phaseEndTs = INT64_MAX; st.countMode = "countup"; }, 0,
       INT64_MAX - kT0, (INT64_MAX - kT0) / 1000 + 1, "00:00"},
  };
  for (const auto& c : cases) {
    BareMatch m;
    // Has to come before the advance: the deadlines are meant from the start time, and the time
    // then moves towards or past them.
    c.setup(m.st);
    m.advance(c.advance_ms);
    json s = m.snap();
    EXPECT_EQ(s["timeLeftMs"], c.time_left_ms) << c.name;
    EXPECT_EQ(s["timeLeft"], c.time_left) << c.name;
    EXPECT_EQ(s["display"], c.display) << c.name;
    // minutes and seconds follow the shown time, not the time left: counting up with 5 s left they
    // are 4 and 55, while timeLeft is 5. Minutes may go past 59, as in 100:00, but seconds stay
    // below 60.
    const int64_t shown = s["minutes"].get<int64_t>() * 60 + s["seconds"].get<int64_t>();
    EXPECT_LT(s["seconds"].get<int64_t>(), 60) << c.name;
    EXPECT_EQ(fmt(shown), c.display) << c.name;
  }
}

// exportActive is worked out from two fields and needs both the switch and at least one format.
// The stored values beside it must come through unchanged.
TEST(Snapshot, DerivedFlagsAndStoredValues) {
  TestService t(nullptr, false);
  Service& s = *t.svc;
  {
    MutexLock g(s.LOCK);
    s.st.exportEnabled = true;  // with no formats
    s.st.timerColor = 42;       // a style value that is not a text
    s.st.coinsTs = 1234567;
  }
  json a = snapshot(s);
  EXPECT_FALSE(a["exportActive"].get<bool>());
  // Kept as the number it was, without quotes: the style fields are not turned into text on their
  // way out.
  EXPECT_EQ(compact(a["timerColor"]), "42");
  // A stored time that does not follow the clock, unlike serverTime.
  EXPECT_EQ(a["coinsTs"], 1234567);
  EXPECT_EQ(a["tunnelUrl"], "");
  {
    MutexLock g(s.LOCK);
    s.st.exportFormats = {"json"};
  }
  // Moves serverTime by exactly 1 ms, so the second snapshot carries its own time and not that of
  // the first.
  t.clock->advance_ms(1);
  json b = snapshot(s);
  EXPECT_TRUE(b["exportActive"].get<bool>());
  EXPECT_EQ(b["serverTime"].get<int64_t>(), a["serverTime"].get<int64_t>() + 1);
  EXPECT_NE(compact(a), compact(b));
}

TEST(Snapshot, ExportDirIsAbsoluteAndNormalised) {
  TestService t(nullptr, false);
  // "some/.." cancels out and the slash at the end goes, which leaves relative/dir below the
  // current folder.
  t.svc->replace_export_dir("some/../relative/dir/");
  EXPECT_EQ(snapshot(*t.svc)["exportDir"], absolute_normalised("relative/dir"));
  // Checked with the standard library as well, since the line above uses the same helper for the
  // value it expects.
  EXPECT_TRUE(std::filesystem::path(snapshot(*t.svc)["exportDir"].get<std::string>()).is_absolute());
}

// Code that already holds LOCK may build a snapshot, for instance right after a change. If
// snapshot() waited for the lock its own thread holds, this test would hang instead of failing.
TEST(Snapshot, CanBeBuiltWhileLockIsHeld) {
  TestService t(nullptr, false);
  MutexLock g(t.svc->LOCK);
  EXPECT_EQ(snapshot(*t.svc)["phase"], "ready");
}

// The outside values are shown as given, the relay status as its text.
TEST(Snapshot, OutsideValuesAsGiven) {
  // No service here: what lies outside the match is handed in through SnapshotInputs, and the
  // snapshot copies it out as it is.
  BareMatch m;
  const std::vector<std::pair<RelayStatus, const char*>> statuses = {
      {RelayStatus::Stopped, "stopped"}, {RelayStatus::Connecting, "connecting"},
      {RelayStatus::Active, "active"}, {RelayStatus::Error, "error"}};
  for (const auto& [status, text] : statuses) {
    // Filled anew on each pass, because the call below moves it away.
    SnapshotInputs in;
    in.export_dir = "/srv/clock";
    in.vps_host = "relay.example";
    in.relay_status = status;
    in.tunnel_url = "https://relay.example/live/r?tok=t";
    // Not the usual shape with local, lan and tunnel: the member is passed on without a look
    // inside.
    in.conn_status = {{"local", 1}};
    json s = m.snap(std::move(in));
    EXPECT_EQ(s["tunnelStatus"], text);
    EXPECT_EQ(s["exportDir"], "/srv/clock");
    EXPECT_EQ(s["vpsHost"], "relay.example");
    EXPECT_EQ(s["tunnelUrl"], "https://relay.example/live/r?tok=t");
    EXPECT_EQ(compact(s["connStatus"]), R"({"local":1})");
    // The time is the match's own fake time and does not depend on the values handed in.
    EXPECT_EQ(s["serverTime"], m.now);
  }
}

// Minutes have at least two digits and are not carried over into hours, so 6000 s is 100:00. The
// largest int64_t is 153722867280912930 times 60 plus 7, which shows that nothing overflows on the
// way.
TEST(Fmt, MinutesAndSeconds) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "00:00"}, {5, "00:05"}, {59, "00:59"}, {60, "01:00"}, {300, "05:00"}, {3599, "59:59"}, {6000, "100:00"},
      {INT64_MAX, "153722867280912930:07"}};
  for (const auto& [sec, text] : cases) EXPECT_EQ(fmt(sec), text) << sec;
}
