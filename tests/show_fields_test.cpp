// The show values taken from real snapshots, and the "fields" files: one file
// per value, rewritten only when its text changes, never torn, quiet while
// the clock is about to move.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "exports/fields_export.h"
#include "exports/show_values.h"
#include "match/engine.h"
#include "support/test_support.h"
#include "util/files.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// The service is built but not started, so these tests take the snapshots and write the files
// themselves, and match time moves only when a test advances ts.clock.
struct Show : ::testing::Test {
  TestService ts{nullptr, /*run=*/false};
  Service& svc = *ts.svc;
  // The action's name is read out of the same message that is passed on as its parameters, so each
  // message needs an "action" key: reading a missing key of a const json is undefined.
  void act(const json& msg) { apply_action(svc, msg["action"], msg); }
  ShowValues values(const std::string& lang = "fr") { return show_values(snapshot(svc), lang); }
  std::string fields_dir() const { return svc.export_dir() + "/fields"; }
  // The "<missing>" text tells an absent file from an empty one; result.txt, for instance, exists
  // and is empty while there is no result.
  std::string field(const std::string& key) const { return read_file(fields_dir() + "/" + key + ".txt").value_or("<missing>"); }
};

}  // namespace

TEST_F(Show, ValuesFollowTheMatchInThePagesLanguage) {
  EXPECT_EQ(show_keys(), (std::vector<std::string>{"clock", "round", "phase", "nameA", "ptsA", "warnA", "penA", "nameB",
                                                   "ptsB", "warnB", "penB", "timerA", "timerB", "timerN", "result",
                                                   "next"}));
  ShowValues v = values();
  ASSERT_EQ(v.items.size(), show_keys().size());
  EXPECT_EQ(v.get("clock"), "05:00");
  EXPECT_EQ(v.get("round"), "Round 1/3");
  EXPECT_EQ(v.get("phase"), "Prêt");
  EXPECT_EQ(values("en").get("phase"), "Ready");
  EXPECT_EQ(v.get("nameA"), "Coin Rouge");
  EXPECT_EQ(v.get("timerA"), "02:00");
  EXPECT_EQ(v.get("result"), "");
  EXPECT_EQ(v.get("next"), "");

  act({{"action", "score"}, {"corner", "B"}, {"field", "pts"}, {"delta", 3}});
  act({{"action", "score"}, {"corner", "A"}, {"field", "warn"}, {"delta", 1}});
  // The comma and the quotes must come back unescaped. Only corner A is renamed, so corner B still
  // has its default name in the results below.
  act({{"action", "setCoins"}, {"advMode", true}, {"coins", {{"A", {{"name", "Zoë, \"Z\""}}}}}});
  act({{"action", "start"}});
  // 1,500 ms into a five-minute round leaves 298,500 ms. The clock rounds up to whole seconds, so
  // that is 299 s, shown as 04:59.
  ts.clock->advance_ms(1500);
  v = values("en");
  EXPECT_EQ(v.get("clock"), "04:59");
  EXPECT_EQ(v.get("phase"), "Fight");
  EXPECT_EQ(v.get("nameA"), "Zoë, \"Z\"");
  EXPECT_EQ(v.get("ptsB"), "3");
  EXPECT_EQ(v.get("warnA"), "1");

  // Only the words around a name follow the language: "Coin Bleu" stays as it is in the English
  // row. The last row has a free text and no method, and the text takes the method's place after
  // the dash.
  struct Case {
    json result;
    std::string fr, en;
  } cases[] = {
      {{{"winner", "A"}, {"method", "ko"}}, "Vainqueur : Zoë, \"Z\" — KO", "Winner: Zoë, \"Z\" — KO"},
      {{{"winner", "B"}, {"method", "decision"}}, "Vainqueur : Coin Bleu — Aux points", "Winner: Coin Bleu — Decision"},
      {{{"winner", "draw"}, {"method", "decision"}}, "Match nul — Aux points", "Draw — Decision"},
      {{{"winner", "none"}, {"text", "Orage"}}, "Sans vainqueur — Orage", "No winner — Orage"},
  };
  for (const auto& c : cases) {
    json msg = c.result;
    msg["action"] = "result";
    act(msg);
    EXPECT_EQ(values("fr").get("result"), c.fr);
    EXPECT_EQ(values("en").get("result"), c.en);
    // Each case starts again from no result, and the text has to go back to empty rather than keep
    // the last winner.
    act({{"action", "clearResult"}});
    EXPECT_EQ(values().get("result"), "");
  }

  act({{"action", "setQueue"},
       {"items", json::array({{{"nameA", "Ana"}, {"nameB", "Bea"}, {"rounds", 3}, {"roundSeconds", 120}, {"restSeconds", 60}},
                    {{"nameA", "Cid"}, {"nameB", "Dan"}, {"rounds", 3}, {"roundSeconds", 120}, {"restSeconds", 60}}})}});
  // Two bouts are queued, and only the first is announced.
  EXPECT_EQ(values("fr").get("next"), "Suivant : Ana – Bea");
  EXPECT_EQ(values("en").get("next"), "Next: Ana – Bea");
}

// The shown time rounds up, so 299,001 ms still reads 05:00 and turns to 04:59 one millisecond
// later, while 299,000 ms has a whole second to go, not 0. A clock that stands still, or has run
// out, has no next move.
TEST_F(Show, TimeToTheClocksNextMove) {
  struct Case {
    const char* phase;
    int64_t left;
    std::optional<int64_t> want;
  } cases[] = {
      {"running", 299'001, 1}, {"running", 299'000, 1000}, {"rest", 59'400, 400},
      {"paused", 299'001, std::nullopt}, {"ready", 300'000, std::nullopt}, {"running", 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ms_to_clock_move(json{{"phase", c.phase}, {"timeLeftMs", c.left}}), c.want) << c.phase << " " << c.left;
}

TEST_F(Show, EachValueHasItsFileRewrittenOnlyWhenItsTextChanges) {
  FieldsWriter w;
  // Every write below gets this same time, so the later check on the file time can't pass just
  // because time went by.
  const int64_t now = ts.clock->wall_ms();
  auto written = w.write(svc.export_dir(), values("en"), now, std::nullopt);
  EXPECT_EQ(written, show_keys()) << "every file at first";
  EXPECT_EQ(field("clock"), "05:00");
  EXPECT_EQ(field("phase"), "Ready");
  EXPECT_EQ(field("result"), "");
  std::vector<std::string> names;
  for (const auto& k : show_keys()) names.push_back(k + ".txt");
  // folder_names returns sorted names while show_keys is in its own order, so the expected list is
  // sorted too. A leftover temporary file would make the lists differ.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folder_names(fields_dir()), names) << "one file per value, no temporary left";

  EXPECT_TRUE(w.write(svc.export_dir(), values("en"), now, std::nullopt).empty()) << "nothing changed";

  act({{"action", "score"}, {"corner", "A"}, {"field", "pts"}, {"delta", 2}});
  // Read before the rewrite. If the time can't be read afterwards, value_or(0) makes the
  // comparison below fail rather than pass.
  const auto before = file_mtime_ms(fields_dir() + "/ptsA.txt");
  EXPECT_EQ(w.write(svc.export_dir(), values("en"), now, std::nullopt), (std::vector<std::string>{"ptsA"}));
  EXPECT_EQ(field("ptsA"), "2");
  EXPECT_GE(file_mtime_ms(fields_dir() + "/ptsA.txt").value_or(0), before.value_or(0) + 1000)
      << "a rewrite within the same second still moves the time on by a second";

  // A new writer (the next run) finds the files as they are and leaves them.
  FieldsWriter again;
  // This writer has no memory of what the first one wrote, so an empty list means it compared the
  // texts with the files on disk.
  EXPECT_TRUE(again.write(svc.export_dir(), values("en"), now, std::nullopt).empty());
}

TEST_F(Show, OnlyTheClocksAreWrittenJustBeforeTheClockMoves) {
  FieldsWriter w;
  const int64_t now = ts.clock->wall_ms();
  // With all the files in place, the later writes list only what changed since.
  w.write(svc.export_dir(), values(), now, std::nullopt);
  act({{"action", "start"}});
  act({{"action", "score"}, {"corner", "B"}, {"field", "pen"}, {"delta", 1}});
  ts.clock->advance_ms(1900);  // 04:59 shows; it moves in 100 ms
  json snap = snapshot(svc);
  // 300,000 - 1,900 leaves 298,100 ms, which is 100 ms above the 298,000 where 04:58 appears.
  ASSERT_EQ(ms_to_clock_move(snap), 100);
  // Phase and penB have changed as well, but only the clock is written this close to the move.
  EXPECT_EQ(w.write(svc.export_dir(), show_values(snap, "fr"), now, ms_to_clock_move(snap)),
            (std::vector<std::string>{"clock"}));
  EXPECT_EQ(field("penB"), "0") << "held back";
  ts.clock->advance_ms(150);  // just after the move
  snap = snapshot(svc);
  // 297,950 ms are left, so the next move is 950 ms away and the held values go out along with the
  // new clock. The list follows the order of show_keys.
  EXPECT_EQ(w.write(svc.export_dir(), show_values(snap, "fr"), now, ms_to_clock_move(snap)),
            (std::vector<std::string>{"clock", "phase", "penB"}));
  EXPECT_EQ(field("clock"), "04:58");
  EXPECT_EQ(field("phase"), "Combat");
  EXPECT_EQ(field("penB"), "1");
}

// The running service writes the fields while the format is on; a reader
// polling a file never sees it torn or missing.
TEST(ShowService, FieldsFollowTheRunningClockWhole) {
  TestService ts;
  Service& svc = *ts.svc;
  const std::string dir = svc.export_dir() + "/fields";
  apply_action(svc, "export", {{"enabled", true}, {"formats", {"fields"}}});
  // The file must exist before the reader starts, or its first reads would count as missing.
  ASSERT_TRUE(wait_until([&] { return read_file(dir + "/clock.txt") == "05:00"; }, std::chrono::seconds(10)));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // Only EXPECT checks run while this thread is alive: an ASSERT would return early and destroy a
  // joinable std::thread, which ends the process.
  std::thread reader([&] {
    while (!done.load()) {
      auto t = read_file(dir + "/clock.txt");
      // From 05:00 down to 04:55 the text is five characters long, so any other length is a torn
      // read.
      if (!t || t->size() != 5) bad.fetch_add(1);
    }
  });
  apply_action(svc, "start", json::object());
  for (int i = 1; i <= 5; ++i) {
    // The clock moves before the wake, so whoever wakes reads the new time. Each second is awaited
    // before the next one, so none is skipped.
    ts.clock->advance_ms(1000);
    svc.feed.wake();
    char want[8];
    std::snprintf(want, sizeof want, "04:%02d", 60 - i);
    EXPECT_TRUE(wait_until([&] { return read_file(dir + "/clock.txt") == std::string(want); }, std::chrono::seconds(10)))
        << want;
  }
  // The fake clock now stands at exactly 04:55, a full second from its next move, so the score is
  // not held back.
  apply_action(svc, "score", {{"corner", "A"}, {"field", "pts"}, {"delta", 1}});
  EXPECT_TRUE(wait_until([&] { return read_file(dir + "/ptsA.txt") == "1"; }, std::chrono::seconds(10)));
  // The reader loops until this is set, so it has to come before the join.
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}
