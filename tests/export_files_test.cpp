// The clock files for video software: their exact bytes, which files a pass
// writes, what a failure leaves behind, and that a reader never sees half a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "exports/export_worker.h"
#include "match/engine.h"
#include "support/test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::test;

namespace {

// The fake clock starts at 1'700'000'000'000 ms: 2023-11-14T22:13:20.000 UTC.
constexpr const char* kStartStamp = "2023-11-14T22:13:20.000";

// Local time is read through TZ; fix it so timestamps are exact.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

json make_snap(std::vector<std::string> formats, const std::string& display = "05:00", int64_t minutes = 5,
               int64_t seconds = 0, int64_t time_left_ms = 300000, const std::string& phase = "ready",
               const std::string& count_mode = "countdown") {
  json s = json::object();
  s["phase"] = phase;
  s["currentRound"] = 1;
  s["totalRounds"] = 3;
  s["timeLeftMs"] = time_left_ms;
  s["minutes"] = minutes;
  s["seconds"] = seconds;
  s["display"] = display;
  s["countMode"] = count_mode;
  s["exportEnabled"] = true;
  s["exportFormats"] = formats;
  return s;
}

std::string slurp(const std::string& path) { return read_file(path).value_or("<missing>"); }

// A Service without threads: the test drives do_export itself.
struct Exports : ::testing::Test {
  TimeZone tz{"UTC0"};
  TestService ts{nullptr, /*run=*/false};
  Service& svc = *ts.svc;
  std::string dir() const { return ts.svc->export_dir(); }
  std::string file(const char* name) const { return dir() + "/" + name; }
  void set_corners(bool adv, const std::string& a = "Coin Rouge", const std::string& b = "Coin Bleu") {
    svc.match->with_state([&](MatchState& st) {
      st.advMode = adv;
      st.coinA.name = a;
      st.coinB.name = b;
    });
  }
};

const char* kHeader9 = "display,phase,round,totalRounds,minutes,seconds,timeLeftMs,countMode,timestamp\r\n";
const char* kHeader17 =
    "display,phase,round,totalRounds,minutes,seconds,timeLeftMs,countMode,coinA_name,coinA_pts,coinA_warn,"
    "coinA_pen,coinB_name,coinB_pts,coinB_warn,coinB_pen,timestamp\r\n";

}  // namespace

TEST_F(Exports, TextAndCsvAreByteExactInBothScoreModes) {
  do_export(svc, make_snap({"txt", "csv"}));
  EXPECT_EQ(slurp(file("clock.txt")), "05:00");
  EXPECT_EQ(slurp(file("clock.csv")),
            std::string(kHeader9) + "05:00,ready,1,3,05,00,300000,countdown," + kStartStamp + "\r\n");

  set_corners(true);
  svc.match->with_state([&](MatchState& st) {
    st.coinA.pts = 3;
    st.coinA.warn = 1;
    st.coinB.pen = 12;
  });
  ts.clock->advance_ms(1234);
  do_export(svc, make_snap({"txt", "csv"}, "04:59", 4, 59, 299001, "running"));
  EXPECT_EQ(slurp(file("clock.txt")), "04:59|Coin Rouge:3pts/1avg/0pen|Coin Bleu:0pts/0avg/12pen");
  EXPECT_EQ(slurp(file("clock.csv")), std::string(kHeader17) +
                                          "04:59,running,1,3,04,59,299001,countdown,Coin Rouge,3,1,0,Coin Bleu,0,0,12,"
                                          "2023-11-14T22:13:21.234\r\n");
  EXPECT_EQ(folder_names(dir()), (std::vector<std::string>{"clock.csv", "clock.txt"})) << "no temporary file left";
}

TEST_F(Exports, CsvQuotesOnlyFieldsThatNeedItGuardsFormulasAndTextKeepsNamesUnchanged) {
  struct Case {
    std::string name, csv;
  } cases[] = {
      {"plain name", "plain name"},
      {"Smith, John", "\"Smith, John\""},
      {"The \"Hammer\"", "\"The \"\"Hammer\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\ronly", "\"cr\ronly\""},
      {"Zoë Ærø", "Zoë Ærø"},
      // What a spreadsheet would run as a formula is written as text: a
      // leading apostrophe, then the usual quoting.
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+33 6 12", "'+33 6 12"},
      {"-1+2", "'-1+2"},
      {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"=1,2", "\"'=1,2\""},
      {"\tTab", "'\tTab"},
      {"-12", "-12"},  // a number stays a number
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_corners(true, c.name, "B");
    do_export(svc, make_snap({"txt", "csv"}));
    EXPECT_EQ(slurp(file("clock.txt")), "05:00|" + c.name + ":0pts/0avg/0pen|B:0pts/0avg/0pen");
    EXPECT_EQ(slurp(file("clock.csv")), std::string(kHeader17) + "05:00,ready,1,3,05,00,300000,countdown," + c.csv +
                                            ",0,0,0,B,0,0,0," + kStartStamp + "\r\n");
  }
}

TEST_F(Exports, MinutesAreAtLeastTwoDigitsAndSecondsExactlyTwo) {
  do_export(svc, make_snap({"csv"}, "100:00", 100, 0, 6000000));
  EXPECT_EQ(slurp(file("clock.csv")),
            std::string(kHeader9) + "100:00,ready,1,3,100,00,6000000,countdown," + kStartStamp + "\r\n");
  // Count-up: display, minutes and seconds show the elapsed time, timeLeftMs the remaining.
  do_export(svc, make_snap({"csv"}, "00:07", 0, 7, 292500, "running", "countup"));
  EXPECT_EQ(slurp(file("clock.csv")),
            std::string(kHeader9) + "00:07,running,1,3,00,07,292500,countup," + kStartStamp + "\r\n");
}

TEST(ExportTimestamp, LocalTimeWithMillisecondsCutNotRounded) {
  {
    TimeZone tz("UTC0");
    EXPECT_EQ(local_timestamp(1'700'000'000'000), kStartStamp);
    EXPECT_EQ(local_timestamp(1'700'000'000'999), "2023-11-14T22:13:20.999");
    EXPECT_EQ(local_timestamp(946'684'800'001), "2000-01-01T00:00:00.001");
    EXPECT_EQ(local_timestamp(-1), "1969-12-31T23:59:59.999");
  }
  {
    TimeZone tz("XYZ-2");  // two hours east of UTC: the date moves on
    EXPECT_EQ(local_timestamp(1'700'000'000'999), "2023-11-15T00:13:20.999");
  }
}

TEST_F(Exports, OnlySelectedFilesAreRewrittenAndOthersStayUntouched) {
  std::ofstream(file("clock.csv"), std::ios::binary) << "old csv";
  do_export(svc, make_snap({"txt"}));
  EXPECT_EQ(slurp(file("clock.txt")), "05:00");
  EXPECT_EQ(slurp(file("clock.csv")), "old csv");
  EXPECT_FALSE(fs::exists(file("clock.json")));
  EXPECT_FALSE(fs::exists(file("clock.xml")));

  // A folder that does not exist yet is created with its parents.
  const std::string nested = ts.dir.path() + "/a/b/c";
  svc.replace_export_dir(nested);
  do_export(svc, make_snap({"json", "xml"}));
  EXPECT_TRUE(fs::is_regular_file(nested + "/clock.json"));
  EXPECT_TRUE(fs::is_regular_file(nested + "/clock.xml"));
  EXPECT_FALSE(fs::exists(nested + "/clock.txt"));
  EXPECT_FALSE(fs::exists(nested + "/clock.csv"));

  // No formats: the folder is created, nothing is written.
  svc.replace_export_dir(ts.dir.path() + "/empty");
  do_export(svc, make_snap({}));
  EXPECT_TRUE(fs::is_directory(ts.dir.path() + "/empty"));
  EXPECT_TRUE(fs::is_empty(ts.dir.path() + "/empty"));
}

TEST_F(Exports, JsonAndXmlCarryTheCsvColumnsWithTheSameValues) {
  set_corners(true, "R&D <\"Élan\">", "O'Brien");
  svc.match->with_state([&](MatchState& st) {
    st.coinB.pts = 7;
  });
  do_export(svc, make_snap({"csv", "json", "xml"}, "100:05", 100, 5, 6005000, "running"));

  const std::string csv = slurp(file("clock.csv"));
  const std::string raw_json = slurp(file("clock.json"));
  // Raw UTF-8, not escaped; keys in column order; numbers as plain numbers.
  EXPECT_EQ(raw_json,
            "[{\"display\":\"100:05\",\"phase\":\"running\",\"round\":1,\"totalRounds\":3,\"minutes\":100,"
            "\"seconds\":5,\"timeLeftMs\":6005000,\"countMode\":\"countdown\",\"coinA_name\":\"R&D <\\\"Élan\\\">\","
            "\"coinA_pts\":0,\"coinA_warn\":0,\"coinA_pen\":0,\"coinB_name\":\"O'Brien\",\"coinB_pts\":7,"
            "\"coinB_warn\":0,\"coinB_pen\":0,\"timestamp\":\"2023-11-14T22:13:20.000\"}]");
  EXPECT_EQ(slurp(file("clock.xml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<clock><display>100:05</display><phase>running</phase>"
            "<round>1</round><totalRounds>3</totalRounds><minutes>100</minutes><seconds>5</seconds>"
            "<timeLeftMs>6005000</timeLeftMs><countMode>countdown</countMode>"
            "<coinA_name>R&amp;D &lt;&quot;Élan&quot;&gt;</coinA_name><coinA_pts>0</coinA_pts>"
            "<coinA_warn>0</coinA_warn><coinA_pen>0</coinA_pen><coinB_name>O&apos;Brien</coinB_name>"
            "<coinB_pts>7</coinB_pts><coinB_warn>0</coinB_warn><coinB_pen>0</coinB_pen>"
            "<timestamp>2023-11-14T22:13:20.000</timestamp></clock>");

  // Field by field, the JSON object holds the CSV's header names and values.
  auto parsed = parse_json(raw_json);
  ASSERT_TRUE(parsed && parsed->is_array() && parsed->size() == 1);
  const json& obj = (*parsed)[0];
  std::vector<std::string> header, row;
  {
    size_t eol = csv.find("\r\n");
    std::string h = csv.substr(0, eol), r = csv.substr(eol + 2, csv.size() - eol - 4);
    for (auto pair : {std::pair{&h, &header}, std::pair{&r, &row}}) {
      size_t start = 0;
      for (;;) {
        size_t comma = pair.first->find(',', start);
        std::string f = pair.first->substr(start, comma - start);
        if (f.size() >= 2 && f.front() == '"') f = f.substr(1, f.size() - 2);  // quoted name, no inner comma here
        pair.second->push_back(f);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  ASSERT_EQ(header.size(), 17u);
  ASSERT_EQ(obj.size(), 17u);
  size_t i = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
    SCOPED_TRACE(it.key());
    EXPECT_EQ(it.key(), header[i]);
    if (it->is_number()) {
      EXPECT_EQ(it->get<int64_t>(), std::stoll(row[i]));
    } else if (header[i] != "coinA_name") {
      EXPECT_EQ(it->get<std::string>(), row[i]);
    }
  }
  EXPECT_EQ(obj["coinA_name"], "R&D <\"Élan\">");

  // Nine members without the scores.
  set_corners(false);
  do_export(svc, make_snap({"json"}));
  auto nine = parse_json(slurp(file("clock.json")));
  ASSERT_TRUE(nine && nine->is_array() && nine->size() == 1);
  EXPECT_EQ((*nine)[0].size(), 9u);
}

TEST(ExportXml, EscapesMarkupAndDropsWhatXmlCannotHold) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(xml_escape("tab\tlf\ncr\rbell\x07."), "tab\tlf\ncr&#13;bell.");
  EXPECT_EQ(xml_escape("Été"), "Été");
}

TEST_F(Exports, FailuresKeepOldFilesAndDoNotStopTheOthers) {
  // clock.txt cannot be replaced (a folder holds its name): csv is still written.
  fs::create_directories(file("clock.txt"));
  do_export(svc, make_snap({"txt", "csv"}));
  EXPECT_TRUE(fs::is_directory(file("clock.txt")));
  EXPECT_EQ(folder_names(dir()), (std::vector<std::string>{"clock.csv", "clock.txt"})) << "no temporary file left";
  EXPECT_EQ(slurp(file("clock.csv")),
            std::string(kHeader9) + "05:00,ready,1,3,05,00,300000,countdown," + kStartStamp + "\r\n");

  // A folder that cannot be created: the export is skipped, nothing breaks.
  const std::string blocker = ts.dir.path() + "/blocker";
  std::ofstream(blocker) << "x";
  svc.replace_export_dir(blocker + "/sub");
  do_export(svc, make_snap({"txt", "csv"}));
  EXPECT_FALSE(fs::exists(blocker + "/sub"));

  // A snapshot missing the fields the files need writes nothing and throws nothing.
  svc.replace_export_dir(ts.dir.path() + "/odd");
  json odd = json::object();
  odd["exportFormats"] = {"txt", "csv"};
  do_export(svc, odd);
  EXPECT_FALSE(fs::exists(ts.dir.path() + "/odd/clock.txt"));
  EXPECT_FALSE(fs::exists(ts.dir.path() + "/odd/clock.csv"));
}

// The whole road from the actions through the tick loop's hand-off to the
// files, driven pass by pass with the fake clock.
TEST(ExportRoad, ActionsTickLoopAndFilesOncePerDisplayedSecond) {
  TimeZone tz("UTC0");
  TestService ts(nullptr, /*run=*/false);
  Service& svc = *ts.svc;
  TickLoop loop(svc);
  const std::string txt = svc.export_dir() + "/clock.txt", csv = svc.export_dir() + "/clock.csv";
  auto act = [&](json msg) { apply_action(svc, msg["action"], msg); };
  // One pass of the tick loop, then whatever it handed off is exported.
  auto step = [&](int64_t advance_ms) {
    ts.clock->advance_ms(advance_ms);
    ASSERT_TRUE(loop.pass());
    while (auto snap = svc.feed.export_q.try_pop()) do_export(svc, **snap);
  };
  auto inode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1LL;
  };

  step(0);
  EXPECT_FALSE(fs::exists(txt));  // exporting is off

  act({{"action", "export"}, {"enabled", true}, {"formats", {"txt"}}});
  step(0);
  EXPECT_EQ(slurp(txt), "05:00");
  EXPECT_FALSE(fs::exists(csv));

  act({{"action", "start"}});
  act({{"action", "exportConfig"}, {"formats", {"csv"}}});
  step(1000);
  EXPECT_EQ(slurp(txt), "05:00");  // no longer selected: keeps its last content
  EXPECT_EQ(slurp(csv), std::string(kHeader9) + "04:59,running,1,3,04,59,299000,countdown,2023-11-14T22:13:21.000\r\n");

  act({{"action", "export"}, {"formats", {"txt", "csv"}}});
  step(1000);
  EXPECT_EQ(slurp(txt), "04:58");
  EXPECT_EQ(slurp(csv), std::string(kHeader9) + "04:58,running,1,3,04,58,298000,countdown,2023-11-14T22:13:22.000\r\n");

  // Passes within the same second, and a standing clock, write nothing more.
  const long long before = inode(txt);
  for (int i = 0; i < 10; ++i) step(33);
  act({{"action", "pause"}});
  for (int i = 0; i < 10; ++i) step(1000);
  act({{"action", "setCoins"}, {"advMode", true}});
  step(1000);
  EXPECT_EQ(inode(txt), before);
  EXPECT_EQ(slurp(txt), "04:58");

  // The next change of the seconds rewrites both, now with the scores.
  act({{"action", "resume"}});
  step(1000);
  EXPECT_NE(inode(txt), before);
  EXPECT_EQ(slurp(txt).substr(0, 6), "04:57|");
  EXPECT_NE(slurp(csv).find(kHeader17), std::string::npos);

  // A round of 100 minutes gives three-digit minutes.
  act({{"action", "stop"}});
  act({{"action", "setCoins"}, {"advMode", false}});
  act({{"action", "settings"}, {"duration", 100}});
  step(0);
  EXPECT_EQ(slurp(txt), "100:00");
  EXPECT_NE(slurp(csv).find("\r\n100:00,ready,1,3,100,00,6000000,countdown,"), std::string::npos);
}

// A reader that hammers clock.txt while the worker rewrites it thousands of
// times sees the old content or the new one, whole, every time.
TEST(ExportAtomicity, ReaderNeverSeesAnEmptyOrPartialFile) {
  TimeZone tz("UTC0");
  TestService ts(nullptr, /*run=*/false);
  Service& svc = *ts.svc;
  const std::string target = svc.export_dir() + "/clock.txt";
  svc.match->with_state([&](MatchState& st) {
    st.advMode = true;
    st.coinA.name = std::string(3000, 'A');  // a file of a few kilobytes
  });
  const std::string long_display = "100:00", short_display = "5:00";
  auto expected = [&](const std::string& d) {
    return d + "|" + std::string(3000, 'A') + ":0pts/0avg/0pen|Coin Bleu:0pts/0avg/0pen";
  };
  const std::string a = expected(long_display), b = expected(short_display);
  do_export(svc, make_snap({"txt"}, long_display));

  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, bad{0};
  std::string first_bad;
  std::thread reader([&] {
    while (!done.load()) {
      auto got = read_file(target);
      reads.fetch_add(1);
      if (!got || (*got != a && *got != b)) {
        if (bad.fetch_add(1) == 0) first_bad = got ? got->substr(0, 40) + "... (" + std::to_string(got->size()) + ")" : "<no file>";
      }
    }
  });

  Worker worker("export-worker", [&](std::stop_token st) { export_worker(svc, st); });
  constexpr int kWrites = 4000;
  for (int i = 0; i < kWrites; ++i) {
    auto snap = std::make_shared<const json>(make_snap({"txt"}, i % 2 ? short_display : long_display));
    // The queue drops what it cannot hold; offer again until it is taken.
    while (!svc.feed.export_q.push(snap)) std::this_thread::yield();
  }
  ASSERT_TRUE(wait_until([&] { return svc.feed.export_q.size() == 0; }, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_until([&] { return read_file(target) == b; }, std::chrono::seconds(10)));
  worker.stop();
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "first bad read: " << first_bad;
  EXPECT_GT(reads.load(), 0);
}

// A reader that polls the modification time in whole seconds must see every
// rewrite of a clock file, also several within one wall-clock second.
TEST_F(Exports, EachRewriteOfAClockFileMovesItsTimeOnByAWholeSecond) {
  struct Case {
    std::optional<int64_t> present;
    int64_t now, want;
  } cases[] = {
      {std::nullopt, 10'500, 10'500},  // a new file takes the wall clock
      {10'100, 10'900, 11'100},        // same whole second: pushed one second on
      {10'100, 12'000, 12'000},        // a second or more later: the wall clock
      {11'100, 11'050, 12'100},        // already ahead: one more second
      {30'000, 10'000, 10'000},        // far ahead (the clock was set back): the wall clock
  };
  for (const auto& c : cases) EXPECT_EQ(next_clock_mtime(c.present, c.now), c.want) << c.now;

  // Three rewrites at one instant give three whole seconds, in order.
  std::vector<int64_t> seen;
  for (const char* d : {"04:59", "04:58", "04:57"}) {
    do_export(svc, make_snap({"txt", "csv"}, d, 4, 59, 299000, "running"));
    auto t = file_mtime_ms(file("clock.txt"));
    ASSERT_TRUE(t.has_value());
    seen.push_back(*t / 1000);
    EXPECT_EQ(file_mtime_ms(file("clock.csv")).value_or(0) / 1000, *t / 1000);
  }
  const int64_t now_s = ts.clock->wall_ms() / 1000;
  EXPECT_EQ(seen, (std::vector<int64_t>{now_s, now_s + 1, now_s + 2}));
}
