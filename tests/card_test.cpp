// The card: the CSV import's refusals, a bout loaded from the queue and its
// record, the recovery file's atomicity, and a restart in the middle of a bout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/card_ops.h"
#include "engine/state_json.h"
#include "match/card_store.h"
#include "match/engine.h"
#include "support/bare_match.h"
#include "support/test_support.h"
#include "util/encoding.h"
#include "util/files.h"

namespace tavrin {
namespace {

using test::BareMatch;

const char* kHeader = "nameA,colorA,nameB,colorB,rounds,roundSeconds,restSeconds\n";

// An action on a bare match with the card's steps around it, as the glue
// runs them in the service.
ActionOutcome card_act(BareMatch& m, const json& msg) {
  const CardBefore before = card_before(m.st, m.now);
  ActionOutcome out = m.act(msg);
  card_after_action(m.st, m.now, msg["action"], msg, before);
  return out;
}

std::string errors_text(const std::vector<ImportError>& errs) {
  std::string out;
  for (const auto& e : errs) out += (out.empty() ? "" : " ") + std::to_string(e.row) + ":" + e.column + ":" + e.error;
  return out;
}

TEST(CardImport, RefusalsRowByRow) {
  struct Case {
    const char* name;
    std::string csv;
    std::string errors;  // "row:column:code ...", "" when it reads
    size_t bouts;
  };
  const std::string ok_row = "Ali,#f00,Bo,#00f,3,3:00,60\n";
  const std::vector<Case> cases = {
      {"comma file", std::string(kHeader) + ok_row, "", 1},
      {"semicolons, BOM, CR LF, blank row, no colours, m:ss",
       "\xEF\xBB\xBFnameA;nameB;rounds;roundSeconds;restSeconds\r\n\"Dupont; Jr\";Bo;2;2:30;0\r\n\r\nC;D;1;90;1:00\r\n", "", 2},
      {"Windows-1252", std::string(kHeader) + ok_row + "Jos\xE9 \x80,,Bo,,3,180,60\n", "", 2},
      {"neither UTF-8 nor Windows-1252 on row 3", std::string(kHeader) + ok_row + "Jos\x81,,Bo,,3,180,60\n",
       "3::encoding", 0},
      {"a NUL (UTF-16)", std::string(kHeader) + ok_row + std::string("A\0", 2) + ",,Bo,,3,180,60\n", "3::encoding", 0},
      {"a negative length", std::string(kHeader) + "A,,B,,3,-0:30,60\n", "2:roundSeconds:number", 0},
      {"a column missing", "nameA,nameB,rounds,restSeconds\nA,B,3,60\n", "1:roundSeconds:missing-column", 0},
      {"one bad row refuses the file",
       std::string(kHeader) + ok_row + ",,Bo,,3,180,60\nA,,B,,0,5,4000\nA,,B,,x,1:75,60\nA,B,3\n",
       "3:nameA:empty 4:rounds:range 4:roundSeconds:range 4:restSeconds:range 5:rounds:number "
       "5:roundSeconds:number 6::columns",
       0},
      {"a name of 65 code points", std::string(kHeader) + std::string(65, 'x') + ",,B,,3,180,60\n", "2:nameA:too-long", 0},
      {"64 code points, non-ASCII", std::string(kHeader) + "\"" + std::string(63, 'x') + "\xC3\xA9\",,B,,3,180,60\n", "", 1},
      {"a quote left open", std::string(kHeader) + "\"Ali,,B,,3,180,60\n", "2::quote", 0},
      {"header only", kHeader, "0::empty-file", 0},
      {"nothing", "", "0::empty-file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportResult r = parse_queue_csv(c.csv);
    EXPECT_EQ(errors_text(r.errors), c.errors);
    EXPECT_EQ(r.bouts.size(), c.bouts);
  }
  ImportResult w = parse_queue_csv("nameA;nameB;rounds;roundSeconds;restSeconds\r\nJos\xE9 \x80;Bo;2;2:30;0\r\n");
  ASSERT_EQ(w.bouts.size(), 1u);
  EXPECT_EQ(w.bouts[0].nameA, "Jos\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(w.converted, "windows-1252");
  ImportResult r = parse_queue_csv("\xEF\xBB\xBFnameA;nameB;rounds;roundSeconds;restSeconds\r\n\"Dupont; Jr\";Bo;2;2:30;0\r\n");
  EXPECT_EQ(r.converted, "");
  ASSERT_EQ(r.bouts.size(), 1u);
  EXPECT_EQ(r.bouts[0].nameA, "Dupont; Jr");
  EXPECT_EQ(r.bouts[0].colorA, "#E24B4A");
  EXPECT_EQ(r.bouts[0].roundSeconds, 150);
}

// A refused import keeps the queue it found; a good one replaces it.
TEST(CardImport, NothingHalfImportedReplacesTheQueue) {
  BareMatch m;
  m.act({{"action", "importQueue"}, {"csv", std::string(kHeader) + "A,,B,,3,180,60\nC,,D,,2,120,30\n"}});
  ASSERT_EQ(m.st.card.queue.size(), 2u);
  m.act({{"action", "importQueue"}, {"csv", std::string(kHeader) + "E,,F,,3,180,60\n,,H,,3,180,60\n"}});
  EXPECT_EQ(m.st.card.queue.size(), 2u);
  EXPECT_EQ(m.st.card.queue[0].nameA, "A");
  json imp = m.snap()["bout"]["queue"]["import"];
  EXPECT_EQ(imp["ok"], false);
  EXPECT_EQ(compact(imp["errors"]), R"([{"row":3,"column":"nameA","error":"empty"}])");
  // setQueue is all or nothing too: one bad bout (a name of 65) changes nothing.
  m.act({{"action", "setQueue"},
         {"items", {{{"nameA", "X"}, {"nameB", "Y"}, {"rounds", 1}, {"roundSeconds", 60}, {"restSeconds", 0}},
                    {{"nameA", std::string(65, 'x')}, {"nameB", "Y"}, {"rounds", 1}, {"roundSeconds", 60}, {"restSeconds", 0}}}}});
  EXPECT_EQ(m.st.card.queue[0].nameA, "A");
}

// A file that is not UTF-8 arrives as its bytes in Base64 (a JSON text cannot carry them).
TEST(CardImport, TheBytesOfAFileInBase64) {
  BareMatch m;
  m.act({{"action", "importQueue"}, {"csvBase64", base64_encode("nameA;nameB;rounds;roundSeconds;restSeconds\r\nJos\xE9;Bo;2;150;0\r\n")}});
  ASSERT_EQ(m.st.card.queue.size(), 1u);
  EXPECT_EQ(m.st.card.queue[0].nameA, "Jos\xC3\xA9");
  EXPECT_EQ(m.snap()["bout"]["queue"]["import"]["converted"], "windows-1252");
  // Too large once decoded: refused for its size. Not Base64: no import at all.
  m.act({{"action", "importQueue"}, {"csvBase64", base64_encode(std::string(kImportMax + 1, 'x'))}});
  EXPECT_EQ(compact(m.snap()["bout"]["queue"]["import"]["errors"]), R"([{"row":0,"column":"","error":"too-many"}])");
  const json before = m.snap()["bout"]["queue"]["import"];
  m.now += 1000;
  m.act({{"action", "importQueue"}, {"csvBase64", "not base64!"}});
  EXPECT_EQ(m.snap()["bout"]["queue"]["import"], before);
  EXPECT_EQ(m.st.card.queue.size(), 1u);
}

// "nextBout": format and names loaded, scores and history cleared, the clock
// ready; the bout it closes comes out as a record with its rounds as they ran.
TEST(CardRecord, NextBoutClosesTheRecordOfTheBoutBefore) {
  BareMatch m;
  auto act = [&](const json& msg) { return card_act(m, msg); };
  act({{"action", "setQueue"},
       {"items", {{{"nameA", "Ali"}, {"nameB", "Bo"}, {"rounds", 1}, {"roundSeconds", 60}, {"restSeconds", 0}},
                  {{"nameA", "Cy"}, {"nameB", "Di"}, {"rounds", 2}, {"roundSeconds", 120}, {"restSeconds", 30}}}}});
  act({{"action", "nextBout"}});  // nothing ran yet: bout 1 is the first of the queue
  EXPECT_EQ(m.st.card.number, 1);
  EXPECT_EQ(m.st.coinA.name, "Ali");
  act({{"action", "start"}});
  m.advance(10000);
  act({{"action", "pause"}});
  m.advance(5000);
  act({{"action", "adjustTime"}, {"delta", 10}});
  act({{"action", "resume"}});
  act({{"action", "score"}, {"corner", "A"}, {"field", "pts"}, {"delta", 2}});
  m.advance(60000);  // 50 + 10 s left at the resume
  m.step();
  EXPECT_EQ(card_after_tick(m.st, m.now), std::nullopt);  // the flash: not finished yet
  m.advance(3000);
  m.step();
  auto finished = card_after_tick(m.st, m.now);
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["result"], "none");
  EXPECT_FALSE(card_after_tick(m.st, m.now)) << "written once";
  // A decision given after the last round: the record again, with it.
  act({{"action", "result"}, {"winner", "draw"}, {"method", "decision"}});
  auto decided = card_after_tick(m.st, m.now);
  ASSERT_TRUE(decided);
  EXPECT_EQ((*decided)["result"]["method"], "decision");
  act({{"action", "clearResult"}});
  ASSERT_TRUE(card_after_tick(m.st, m.now));
  ActionOutcome out = act({{"action", "nextBout"}});
  ASSERT_TRUE(out.card.record);
  const json& rec = *out.card.record;
  EXPECT_EQ(rec["number"], 1);
  // The ring's log, pauses left out of realMs; wallMs from start to end.
  EXPECT_EQ(compact(rec["periods"]),
            R"([{"type":"combat","round":1,"realMs":70000,"pauses":1,"pausedMs":5000,"adjustMs":10000,)"
            R"("startTs":1700000000000,"endTs":1700000075000,"end":"time","wallMs":75000}])");
  EXPECT_EQ(rec["finished"], true);
  EXPECT_EQ(compact(rec["scores"]), R"([{"round":1,"A":{"pts":2,"warn":0,"pen":0},"B":{"pts":0,"warn":0,"pen":0}}])");
  std::vector<std::string> names;
  for (const auto& a : rec["actions"]) names.push_back(a["action"]);
  EXPECT_EQ(names, (std::vector<std::string>{"nextBout", "start", "pause", "adjustTime", "resume", "score", "result",
                                             "clearResult"}));
  const std::string csv = bout_record_csv(rec);
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBFkind;time;ts;round;real;realMs;", 0), 0u) << csv;
  EXPECT_NE(csv.find(";1700000000000;1;1:10.0;70000;1;0:05.0;5000;10000;time;"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\nresult;"), std::string::npos);
  // Bout 2: its format and names, scores cleared, ready.
  EXPECT_EQ(m.st.card.number, 2);
  EXPECT_EQ(m.st.coinA.name, "Cy");
  EXPECT_EQ(m.st.coinA.pts, 0);
  EXPECT_EQ(m.st.totalRounds, 2);
  EXPECT_EQ(m.st.roundDuration, 120);
  EXPECT_EQ(m.st.phase, Phase::Ready);
  EXPECT_TRUE(m.st.history.empty());
  // The queue is spent: one more changes nothing.
  MatchState kept = m.st;
  act({{"action", "nextBout"}});
  EXPECT_EQ(state_to_json(m.st)["coins"], state_to_json(kept)["coins"]);
  EXPECT_EQ(m.st.card.number, 2);
}

json recovery_file(const MatchState& st, int64_t saved) { return json{{"savedTs", saved}, {"state", state_to_json(st)}}; }

// The repro of a card at the ring: after a result, the next bout starts
// clean and its start starts round 1.
TEST(CardFlow, NextBoutAfterAResultStartsRoundOne) {
  BareMatch m;
  auto act = [&](const json& msg) { return card_act(m, msg); };
  act({{"action", "importQueue"}, {"csv", std::string(kHeader) + "Ali,,Bo,,3,120,60\nCy,,Di,,3,120,60\n"}});
  act({{"action", "nextBout"}});
  act({{"action", "start"}});
  m.advance(5000);
  act({{"action", "result"}, {"winner", "A"}, {"method", "tko"}});
  ActionOutcome out = act({{"action", "nextBout"}});
  ASSERT_TRUE(out.card.record);
  EXPECT_EQ((*out.card.record)["result"]["method"], "tko");
  EXPECT_EQ((*out.card.record)["finished"], true) << "a result finishes the bout";
  act({{"action", "start"}});
  EXPECT_EQ(m.st.phase, Phase::Running);
  EXPECT_EQ(m.st.currentRound, 1);
  EXPECT_EQ(m.st.coinA.name, "Cy");
}

// Every road to a new bout writes the record of the one whose round started
// first (its result in it), moves the number on, and leaves the ring clean.
TEST(CardFlow, EveryRoadToANewBoutRecordsTheOneBefore) {
  struct Road {
    json msg;
    bool history_cleared;
  };
  const std::vector<Road> roads = {
      {{{"action", "newBout"}}, true},
      {{{"action", "nextBout"}}, true},
      {{{"action", "stop"}}, false},
      {{{"action", "reset"}}, true},
      {{{"action", "setCoins"}, {"coins", {{"A", {{"name", "Eve"}}}}}}, false},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(compact(road.msg));
    BareMatch m;
    auto act = [&](const json& msg) { return card_act(m, msg); };
    act({{"action", "setQueue"},
         {"items", {{{"nameA", "Cy"}, {"nameB", "Di"}, {"rounds", 2}, {"roundSeconds", 60}, {"restSeconds", 0}}}}});
    act({{"action", "settings"}, {"rounds", 2}, {"durationSec", 60}, {"rest", 0}});
    act({{"action", "start"}});
    m.advance(60000);
    m.step();
    m.advance(3000);
    m.step();  // round 1 over, round 2 ready: one line of history
    act({{"action", "start"}});
    m.advance(2000);
    act({{"action", "timerStart"}, {"timer", "A"}});
    act({{"action", "score"}, {"corner", "B"}, {"field", "pts"}, {"delta", 2}});
    act({{"action", "result"}, {"winner", "B"}, {"method", "ko"}});
    ASSERT_FALSE(m.st.history.empty());
    ActionOutcome out = act(road.msg);
    ASSERT_TRUE(out.card.record);
    const json& rec = *out.card.record;
    EXPECT_EQ(rec["number"], 1);
    EXPECT_EQ(rec["result"]["winner"], "B");
    EXPECT_EQ(rec["corners"]["A"]["name"], "Coin Rouge") << "the names of the bout recorded";
    EXPECT_EQ(rec["periods"].size(), 2u);
    EXPECT_EQ(m.st.card.number, 2);
    json bout = m.snap()["bout"];
    EXPECT_TRUE(bout["result"].is_null());
    EXPECT_EQ(bout["timers"][0]["state"], "idle");
    EXPECT_TRUE(bout["log"].empty());
    EXPECT_EQ(m.st.history.empty(), road.history_cleared);
    act({{"action", "start"}});
    EXPECT_EQ(m.st.phase, Phase::Running);
    EXPECT_EQ(m.st.currentRound, 1);
    // Nothing was started since: a second new bout writes nothing.
    BareMatch fresh;
    EXPECT_FALSE(card_act(fresh, road.msg).card.record);
  }
}

// A card file past the bound gets its refusal (not silence); a hand-edited
// recovery file with a value out of range does not read.
TEST(CardLimits, OversizedImportAndOutOfRangeRecovery) {
  BareMatch m;
  std::string big = std::string(kHeader) + std::string(kImportMax + 1 - std::strlen(kHeader), 'x');
  card_act(m, {{"action", "importQueue"}, {"csv", big}});
  ASSERT_TRUE(m.st.card.import);
  EXPECT_EQ(errors_text(m.st.card.import->errors), "0::too-many");

  const json good = state_to_json(MatchState{});
  ASSERT_TRUE(state_from_json(good));
  struct Edit {
    const char* name;
    std::function<void(json&)> apply;
  };
  const std::vector<Edit> edits = {
      {"a side timer at -1:55", [](json& j) { j["ring"]["timers"][0]["leftMs"] = -115000; }},
      {"a round of two days", [](json& j) { j["roundDuration"] = 2 * 86400; }},
      {"a paused clock below zero", [](json& j) { j["pausedRemainingMs"] = -1; }},
      {"an unknown method", [](json& j) {
         j["ring"]["result"] = {{"winner", "A"}, {"method", "magic"}, {"text", ""}, {"round", 1},
                                {"timeMs", 0},   {"elapsedMs", 0},      {"ts", 1}};
       }},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    json j = good;
    e.apply(j);
    EXPECT_FALSE(state_from_json(j));
  }
  // A round length is held within a day where it is set, so it reads back.
  m.act({{"action", "settings"}, {"durationSec", 400LL * 86400}});
  EXPECT_EQ(m.st.roundDuration, 86400);
  EXPECT_TRUE(state_from_json(state_to_json(m.st)));
}

// The card and the ring together: the result reaches the record, the next
// bout is undone like the ring's own changes, and a recovered bout keeps its
// result, its side-timer settings and a side timer's time.
TEST(CardRing, ResultInTheRecordUndoOfTheNextBoutAndRecovery) {
  BareMatch m;
  auto act = [&](const json& msg) { return card_act(m, msg); };
  act({{"action", "setQueue"},
       {"items", {{{"nameA", "Ali"}, {"nameB", "Bo"}, {"rounds", 3}, {"roundSeconds", 120}, {"restSeconds", 30}},
                  {{"nameA", "Cy"}, {"nameB", "Di"}, {"rounds", 2}, {"roundSeconds", 60}, {"restSeconds", 0}}}}});
  act({{"action", "nextBout"}});
  act({{"action", "timerSettings"}, {"injurySec", 90}});
  act({{"action", "start"}});
  m.advance(42000);
  act({{"action", "result"}, {"winner", "A"}, {"method", "ko"}});
  ASSERT_TRUE(m.st.ring.result);

  // A side timer running when the file is written comes back stopped with
  // what it had left; the result and the settings come back as they were.
  act({{"action", "clearResult"}});
  act({{"action", "timerStart"}, {"timer", "B"}});
  m.advance(30000);
  const json file = recovery_file(m.st, m.now);
  act({{"action", "result"}, {"winner", "A"}, {"method", "ko"}});
  auto back = recovered_state(recovery_file(m.st, m.now), MatchState{}, m.now + 5000);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->ring.result);
  EXPECT_EQ(back->ring.result->winner, "A");
  EXPECT_EQ(back->ring.timerSettings.injuryMs, 90000);
  auto timer = recovered_state(file, MatchState{}, m.now + 5000);
  ASSERT_TRUE(timer);
  EXPECT_FALSE(timer->ring.timers[TimerB].running);
  EXPECT_EQ(timer->ring.timers[TimerB].leftMs, 60000);

  // The record of bout 1 names its result; undoing the next bout puts bout 1
  // back at the ring with its result, its queue position and its number.
  ActionOutcome out = act({{"action", "nextBout"}});
  ASSERT_TRUE(out.card.record);
  EXPECT_EQ((*out.card.record)["result"]["winner"], "A");
  EXPECT_EQ((*out.card.record)["result"]["method"], "ko");
  EXPECT_EQ(m.st.coinA.name, "Cy");
  json undo = m.snap()["bout"]["undo"].back();
  EXPECT_EQ(undo["what"], "nextBout");
  act({{"action", "undo"}, {"id", undo["id"]}});
  EXPECT_EQ(m.st.coinA.name, "Ali");
  EXPECT_EQ(m.st.card.number, 1);
  EXPECT_EQ(m.st.card.pos, 1);
  EXPECT_TRUE(m.st.ring.result);
  EXPECT_EQ(m.st.card.queue.size(), 2u);  // the queue itself is no part of the undo
}


// A process killed while it writes the recovery file leaves the old file or
// the new one, whole: the child writes two versions in turn, and is killed the
// moment a temporary file stands in the folder, that is, mid-write.
TEST(CardRecovery, AKillMidWriteLeavesTheOldFileOrTheNew) {
  test::TempDir dir;
  const std::string path = dir.path() + "/" + kRecoveryFile;
  MatchState a, b;
  a.coinA.name = "A";
  b.coinA.name = "B";
  for (int i = 0; i < 20000; ++i) b.history.push_back({"Round 1", "05:00", "combat"});  // a long write
  const std::string text_a = compact(recovery_file(a, 1)), text_b = compact(recovery_file(b, 2));
  ASSERT_EQ(atomic_write(path, text_a), "");
  for (int round = 0; round < 5; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        (void)atomic_write(path, text_b);
        (void)atomic_write(path, text_a);
      }
    }
    const bool mid_write = test::wait_until([&] { return test::folder_names(dir.path()).size() > 1; });
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(mid_write);
    auto now = read_file(path);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == text_a || *now == text_b) << "a file of " << now->size() << " bytes";
    for (const auto& n : test::folder_names(dir.path()))
      if (n != kRecoveryFile) std::filesystem::remove(dir.path() + "/" + n);
  }
}

struct Restarted {
  explicit Restarted(const std::string& datadir, std::shared_ptr<FakeClock> clock)
      : svc(make_service(test::test_options(datadir, clock))) {}
  std::unique_ptr<Service> svc;
};

// The program stops in the middle of round 2; the next start keeps its
// defaults and offers the bout; accepting brings it back, paused.
TEST(CardRecovery, RestartInTheMiddleOfABoutThenResume) {
  test::TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  {
    Restarted first(dir.path(), clock);
    Service& s = *first.svc;
    apply_action(s, "setQueue", {{"items", {{{"nameA", "Ali"}, {"nameB", "Bo"}, {"rounds", 3}, {"roundSeconds", 60}, {"restSeconds", 10}},
                                             {{"nameA", "Cy"}, {"nameB", "Di"}, {"rounds", 3}, {"roundSeconds", 60}, {"restSeconds", 10}}}}});
    apply_action(s, "nextBout", json::object());
    apply_action(s, "start", json::object());
    apply_action(s, "score", {{"corner", "B"}, {"field", "pts"}, {"delta", 3}});
    TickLoop loop(s);
    for (int64_t step : {60000, 3000, 10000}) {  // round 1, its flash, the rest
      clock->advance_ms(step);
      loop.pass();
    }
    apply_action(s, "start", json::object());
    clock->advance_ms(20000);
    loop.pass();
    s.card_store->flush(s);
  }  // the process is gone: no stop of the bout, no decline
  clock->advance_ms(3600000);
  Restarted second(dir.path(), clock);
  Service& s = *second.svc;
  json bout = snapshot(s)["bout"];
  s.match->with_state([&](MatchState& st) {
    EXPECT_EQ(st.phase, Phase::Ready);  // the default start state stays
    EXPECT_EQ(st.coinA.name, "Coin Rouge");
  });
  EXPECT_EQ(compact(bout["recovery"]),
            R"({"round":2,"totalRounds":3,"phase":"running","remainingMs":40000,"names":["Ali","Bo"],)"
            R"("scores":{"A":{"pts":0,"warn":0,"pen":0},"B":{"pts":3,"warn":0,"pen":0}},"queuePos":1,"number":1,)"
            R"("savedTs":1700000093000})");
  EXPECT_EQ(bout["queue"]["items"].size(), 2u);  // the queue file
  apply_action(s, "settings", {{"rounds", 5}});  // meanwhile, the file is kept
  s.card_store->flush(s);
  apply_action(s, "recoveryAccept", json::object());
  json snap = snapshot(s);
  EXPECT_EQ(snap["phase"], "paused");
  EXPECT_EQ(snap["currentRound"], 2);
  EXPECT_EQ(snap["timeLeftMs"], 40000);
  EXPECT_EQ(snap["totalRounds"], 3);
  EXPECT_EQ(snap["coins"]["B"]["pts"], 3);
  EXPECT_EQ(snap["bout"]["queue"]["pos"], 1);
  EXPECT_TRUE(snap["bout"]["recovery"].is_null());
  // The log as it was, and one entry for the interrupted round: from its
  // real start to the last save, marked as such; no false stop.
  const json& log = snap["bout"]["log"];
  ASSERT_EQ(log.size(), 3u) << log;
  EXPECT_EQ(compact(log[2]), R"({"type":"combat","round":2,"realMs":20000,"pauses":0,"pausedMs":0,"adjustMs":0,)"
                             R"("startTs":1700000073000,"endTs":1700000093000,"end":"interrupted"})");
  apply_action(s, "resume", json::object());
  clock->advance_ms(40000);
  TickLoop(s).pass();
  EXPECT_EQ(snapshot(s)["phase"], "ended");
  const json after = snapshot(s)["bout"]["log"];
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3]["realMs"], 40000);
  EXPECT_EQ(after[3]["end"], "time");
}

// Declining discards the offer (the file then follows the new bout); a file
// that does not read is set aside with a console line and the start goes on.
TEST(CardRecovery, DeclineAndUnreadableFiles) {
  test::TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  MatchState under_way;
  under_way.phase = Phase::Paused;
  under_way.pausedRemainingMs = 1234;
  ASSERT_EQ(atomic_write(dir.path() + "/" + kRecoveryFile, compact(recovery_file(under_way, 5))), "");
  {
    Restarted r(dir.path(), clock);
    ASSERT_FALSE(snapshot(*r.svc)["bout"]["recovery"].is_null());
    apply_action(*r.svc, "recoveryDecline", json::object());
    r.svc->card_store->flush(*r.svc);
    EXPECT_TRUE(snapshot(*r.svc)["bout"]["recovery"].is_null());
  }
  {
    Restarted r(dir.path(), clock);  // the file now holds the default state: nothing to offer
    EXPECT_TRUE(snapshot(*r.svc)["bout"]["recovery"].is_null());
  }
  ASSERT_EQ(atomic_write(dir.path() + "/" + kRecoveryFile, "{\"savedTs\":"), "");
  ASSERT_EQ(atomic_write(dir.path() + "/" + kQueueFile, "[1,2]"), "");
  testing::internal::CaptureStdout();
  Restarted r(dir.path(), clock);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Tavrin] Fichier illisible mis de côté : " + dir.path() + "/" + kRecoveryFile), std::string::npos);
  EXPECT_NE(out.find(kQueueFile), std::string::npos);
  EXPECT_TRUE(snapshot(*r.svc)["bout"]["recovery"].is_null());
  EXPECT_FALSE(is_regular_file(dir.path() + "/" + kRecoveryFile));
  EXPECT_FALSE(is_regular_file(dir.path() + "/" + kQueueFile));
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A bout with a round started, then a new one: the record goes to the store.
void one_bout(Service& s, FakeClock& clock) {
  apply_action(s, "start", json::object());
  clock.advance_ms(5000);
  apply_action(s, "newBout", json::object());
}

std::vector<std::string> records_of(Service& s) {
  return s.match->with_state([&](MatchState& st) {
    return st.card.records;
  });
}

// The bout numbers go on from one run to the next, and a record never
// replaces a file it did not write: bout-3 of another run gets bout-3-2.
TEST(CardStore, RecordsNeverCollideAcrossRestarts) {
  test::TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  std::string exports;
  {
    Restarted first(dir.path(), clock);
    Service& s = *first.svc;
    one_bout(s, *clock);
    one_bout(s, *clock);
    ASSERT_TRUE(s.card_store->flush(s));
    EXPECT_EQ(records_of(s), (std::vector<std::string>{"bout-1.csv", "bout-1.json", "bout-2.csv", "bout-2.json"}));
    exports = s.export_dir();
  }
  ASSERT_EQ(atomic_write(exports + "/bout-3.json", "kept"), "");
  Restarted second(dir.path(), clock);
  Service& s = *second.svc;
  EXPECT_EQ(snapshot(s)["bout"]["number"], 3);
  one_bout(s, *clock);
  ASSERT_TRUE(s.card_store->flush(s));
  EXPECT_EQ(records_of(s), (std::vector<std::string>{"bout-3-2.csv", "bout-3-2.json"}));
  EXPECT_EQ(read_file(exports + "/bout-3.json"), "kept");
  EXPECT_EQ(json::parse(*read_file(exports + "/bout-3-2.json"))["number"], 3);
  EXPECT_EQ(read_file(exports + "/bout-1.json").value_or("").find("\"number\": 1"), 4u) << "bout 1 as written";
  // The card results hold this run's bouts.
  const json results = json::parse(*read_file(dir.path() + "/" + kResultsJson));
  ASSERT_EQ(results["bouts"].size(), 1u);
  EXPECT_EQ(results["bouts"][0]["bout"], 3);
  EXPECT_EQ(read_file(dir.path() + "/" + kResultsCsv).value_or("").rfind("\xEF\xBB\xBF" "bout;start;", 0), 0u);
}

// What cannot be written (a record, the queue, the preferences) stays in
// memory, is shown as bout.unsaved, and is written once writing works again.
TEST(CardStore, AFailedWriteIsKeptRetriedAndShown) {
  test::TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  Restarted r(dir.path(), clock);
  Service& s = *r.svc;
  namespace fs = std::filesystem;
  const std::string exports = s.export_dir();
  // The export folder is a file now, the queue file's name a folder, and so
  // is the preferences file's.
  fs::remove_all(exports);
  ASSERT_EQ(atomic_write(exports, "in the way"), "");
  fs::create_directory(s.card_store->queue_path());
  fs::create_directory(s.CONFIG_PATH);
  one_bout(s, *clock);
  apply_action(s, "setQueue", {{"items", {{{"nameA", "Ali"}, {"nameB", "Bo"}, {"rounds", 1}, {"roundSeconds", 60},
                                            {"restSeconds", 0}}}}});
  apply_action(s, "export", {{"enabled", true}, {"formats", {"txt"}}});
  EXPECT_FALSE(s.card_store->flush(s));
  std::vector<std::string> unsaved;
  const json shown = snapshot(s)["bout"]["unsaved"];
  for (const json& u : shown) {
    unsaved.push_back(u["what"].get<std::string>() + ":" + u["name"].get<std::string>());
    EXPECT_FALSE(u["error"].get<std::string>().empty());
  }
  EXPECT_EQ(unsaved, (std::vector<std::string>{"prefs:tavrin_config.json", "queue:tavrin_queue.json",
                                               "record:bout-1.json"}));
  EXPECT_FALSE(s.card_store->flush(s)) << "still failing: still kept";
  fs::remove(exports);
  fs::remove(s.card_store->queue_path());
  fs::remove(s.CONFIG_PATH);
  EXPECT_TRUE(s.card_store->flush(s));
  EXPECT_TRUE(snapshot(s)["bout"]["unsaved"].empty());
  EXPECT_TRUE(is_regular_file(exports + "/bout-1.json"));
  EXPECT_NE(read_file(s.card_store->queue_path()).value_or("").find("Ali"), std::string::npos);
  // The export switch came through to the preferences: the next start exports.
  Restarted again(dir.path(), clock);
  again.svc->match->with_state([&](MatchState& st) {
    EXPECT_TRUE(st.exportEnabled);
    EXPECT_EQ(st.exportFormats, std::vector<std::string>{"txt"});
  });
}

// Temporary files of ours that a crash left are swept at start; anything
// else in the folders stays.
TEST(CardStore, LeftoverTemporaryFilesAreSweptAtStart) {
  test::TempDir dir;
  const std::string exports = dir.path() + "/exports";
  std::filesystem::create_directories(exports);
  for (const std::string& p : {dir.path() + "/tavrin_recovery.json.tmp.AbC-_9xZ", exports + "/clock.txt.tmp.12345678",
                               exports + "/notes.txt.tmp.12345678", exports + "/bout-1.csv.tmp.short"})
    ASSERT_EQ(atomic_write(p, "x"), "");
  Restarted r(dir.path(), std::make_shared<FakeClock>());
  EXPECT_EQ(test::folder_names(exports), (std::vector<std::string>{"bout-1.csv.tmp.short", "notes.txt.tmp.12345678"}));
  EXPECT_FALSE(is_regular_file(dir.path() + "/tavrin_recovery.json.tmp.AbC-_9xZ"));
}

}  // namespace
}  // namespace tavrin
