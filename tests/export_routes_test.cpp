// The export routes over real HTTP on loopback: downloads of the clock files
// (bytes, headers and their order) and the export folder controls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "exports/export_dir.h"
#include "exports/export_worker.h"
#include "match/card_store.h"
#include "match/engine.h"
#include "support/test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "<none>";
  }
};

Response parse(const std::string& raw) {
  Response r;
  size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

Response request(Service& svc, const std::string& method, const std::string& path, const std::string& body = "",
                 std::chrono::milliseconds limit = 10s) {
  RawClient c(svc.PORT);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.PORT) + "\r\n";
  if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  return parse(c.read_response(limit));
}

// Set up before main, while the process has one thread: the environment is
// not to be changed once services run. A stand-in file manager first on PATH
// records its arguments in a log.
struct FakeDesktop {
  TempDir bin;
  std::string log = bin.path() + "/open-args.log";
  FakeDesktop() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    std::ofstream(bin.path() + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << log << "\"\n";
    ::chmod((bin.path() + "/xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
};
const FakeDesktop g_desktop;

struct ExportRoutes : ::testing::Test {
  TestService ts{[](ServiceOptions& o) { o.settings.browse_wait = std::chrono::milliseconds(400); }};
  Service& svc = *ts.svc;
};

const std::vector<std::string> kCorsNames = {"Vary",
                                             "Access-Control-Allow-Methods",
                                             "Access-Control-Allow-Headers",
                                             "X-Content-Type-Options",
                                             "X-Frame-Options",
                                             "Referrer-Policy",
                                             "X-XSS-Protection"};

}  // namespace

TEST_F(ExportRoutes, DownloadsBeforeAnyExportAreEmptyWithTheirHeadersInOrder) {
  struct Case {
    const char* format;
    const char* type;
  } cases[] = {{"txt", "text/plain; charset=utf-8"},
               {"csv", "text/csv; charset=utf-8"},
               {"xml", "application/xml; charset=utf-8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Response r = request(svc, "GET", std::string("/api/export/") + c.format);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    std::vector<std::string> want = {"Server", "Date"};
    want.insert(want.end(), kCorsNames.begin(), kCorsNames.end());
    want.insert(want.end(), {"Content-Type", "Content-Disposition", "Content-Length"});
    EXPECT_EQ(names, want);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Content-Disposition"), std::string("attachment; filename=\"clock.") + c.format + "\"");
    EXPECT_EQ(r.header("Content-Length"), "0");
  }
  // A JSON file that is not there: a 404 that a script's fetch().json() still reads.
  Response r = request(svc, "GET", "/api/export/json");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"error": "not found"})");
}

TEST_F(ExportRoutes, DownloadsTurnLineEndsIntoLfAndCountBytes) {
  svc.match->with_state([&](MatchState& st) {
    st.advMode = true;
    st.coinA.name = "Élan\rNoir";  // a lone CR, quoted in the CSV
  });
  do_export(svc, export_snapshot({"txt", "csv", "json", "xml"}));
  const std::string disk = read_file(svc.export_dir() + "/clock.csv").value();
  ASSERT_NE(disk.find("\r\n"), std::string::npos);

  Response csv = request(svc, "GET", "/api/export/csv");
  ASSERT_EQ(csv.status, 200);
  std::string want;
  for (size_t i = 0; i < disk.size(); ++i) {
    if (disk[i] == '\r') {
      want += '\n';
      if (i + 1 < disk.size() && disk[i + 1] == '\n') ++i;
    } else {
      want += disk[i];
    }
  }
  EXPECT_EQ(csv.body, want);
  EXPECT_EQ(csv.body.find('\r'), std::string::npos);
  EXPECT_NE(csv.body.find("\"Élan\nNoir\""), std::string::npos);
  EXPECT_EQ(csv.header("Content-Length"), std::to_string(want.size()));  // bytes, not characters

  Response txt = request(svc, "GET", "/api/export/txt");
  EXPECT_EQ(txt.body, "05:00|Élan\nNoir:0pts/0avg/0pen|Coin Bleu:0pts/0avg/0pen");
  EXPECT_EQ(request(svc, "GET", "/api/export/json").body, read_file(svc.export_dir() + "/clock.json").value());
}

TEST_F(ExportRoutes, UnreadableTextIs500AndAFolderOfThatNameReadsAsMissing) {
  std::ofstream(svc.export_dir() + "/clock.txt", std::ios::binary) << "05:00 \xff\xfe";
  Response bad = request(svc, "GET", "/api/export/txt");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "");
  EXPECT_EQ(bad.header("Content-Length"), "0");

  fs::create_directories(svc.export_dir() + "/clock.xml");
  Response dir = request(svc, "GET", "/api/export/xml");
  EXPECT_EQ(dir.status, 200);
  EXPECT_EQ(dir.body, "");
}

TEST_F(ExportRoutes, SetdirAnswersAndChangesTheFolder) {
  const std::string before = svc.export_dir();
  // Blank, missing or not a text: "empty", nothing changes.
  for (const char* body : {R"({"dir": "   "})", "{}", R"({"dir": 5})", R"({"dir": null})", R"({"dir": {"a": 1}})",
                           R"({"dir": ["x"]})"}) {
    SCOPED_TRACE(body);
    Response r = request(svc, "POST", "/api/export/setdir", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok": false, "error": "empty", "dir": ""})");
    EXPECT_EQ(svc.export_dir(), before);
  }

  // A new nested path is created with its parents.
  const std::string nested = ts.dir.path() + "/new/deep/folder";
  Response r = request(svc, "POST", "/api/export/setdir", json{{"dir", "  " + nested + " "}}.dump());
  EXPECT_EQ(r.body, spaced(json{{"ok", true}, {"dir", nested}, {"error", ""}}));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(svc.export_dir(), nested);
  {
    MutexLock g(svc.PREFS_LOCK);
    EXPECT_EQ(svc.PREFS["exportDir"], nested);
  }
  // The next export goes there, and so do the downloads.
  do_export(svc, export_snapshot({"txt"}));
  EXPECT_EQ(read_file(nested + "/clock.txt").value_or(""), "05:00");
  EXPECT_EQ(request(svc, "GET", "/api/export/txt").body, "05:00");

  // A relative path is kept as typed; the answer shows its absolute form.
  const std::string rel = "tavrin-rel-" + std::to_string(::getpid());
  r = request(svc, "POST", "/api/export/setdir", json{{"dir", rel}}.dump());
  const std::string abs = (fs::current_path() / rel).string();
  EXPECT_EQ(r.body, spaced(json{{"ok", true}, {"dir", abs}, {"error", ""}}));
  EXPECT_EQ(svc.export_dir(), rel);
  EXPECT_TRUE(fs::is_directory(abs));
  fs::remove_all(abs);

  // A NUL escaped in the JSON text: an invalid path, nothing is created.
  svc.replace_export_dir(nested);
  r = request(svc, "POST", "/api/export/setdir", R"({"dir": ")" + ts.dir.path() + R"(/n\u0000evil"})");
  EXPECT_EQ(r.body, spaced(json{{"ok", false}, {"dir", ""}, {"error", path_error(std::string(1, '\0'))}}));
  EXPECT_FALSE(fs::exists(ts.dir.path() + "/n"));
  EXPECT_EQ(svc.export_dir(), nested);

  // A path naming a file: the system's error text, nothing changes.
  const std::string file = ts.dir.path() + "/plainfile";
  std::ofstream(file) << "x";
  r = request(svc, "POST", "/api/export/setdir", json{{"dir", file}}.dump());
  auto ans = parse_json(r.body);
  ASSERT_TRUE(ans.has_value()) << r.body;
  EXPECT_EQ((*ans)["ok"], false);
  EXPECT_EQ((*ans)["dir"], "");
  EXPECT_EQ((*ans)["error"], create_directories(file));
  EXPECT_NE((*ans)["error"], "");
  EXPECT_EQ(svc.export_dir(), nested);
}

TEST_F(ExportRoutes, BrowseWithAChoiceACancelAndATimeOut) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> starts;
  } seen;
  std::atomic<int> mode{0};  // 0 choose, 1 cancel, 2 hang until released
  std::atomic<bool> release{false}, late_done{false};
  const std::string chosen = ts.dir.path() + "/picked";
  svc.folder_dialogs.set_picker([&](const std::string& start, std::chrono::milliseconds,
                                    std::stop_token st) -> std::optional<std::string> {
    {
      std::lock_guard g(seen.mu);
      seen.starts.push_back(start);
    }
    if (mode == 1) return std::nullopt;
    if (mode == 2) {
      while (!release.load() && !st.stop_requested()) std::this_thread::sleep_for(1ms);
      std::string late = ts.dir.path() + "/too-late";
      late_done.store(true);
      return late;
    }
    return chosen;
  });

  // A choice: set like a typed path, answered with its absolute form. The
  // dialog opens in `current` when that is an existing folder.
  const std::string current = ts.dir.path() + "/cur";
  fs::create_directories(current);
  Response r = request(svc, "POST", "/api/export/browse", json{{"current", current}}.dump());
  EXPECT_EQ(r.body, spaced(json{{"ok", true}, {"dir", chosen}, {"error", ""}}));
  EXPECT_EQ(svc.export_dir(), chosen);
  EXPECT_TRUE(fs::is_directory(chosen));

  // `current` missing, or naming no folder: the export folder, or the home folder.
  request(svc, "POST", "/api/export/browse", "{}");
  request(svc, "POST", "/api/export/browse", json{{"current", ts.dir.path() + "/nowhere"}}.dump());
  request(svc, "POST", "/api/export/browse", json{{"current", 42}}.dump());
  {
    std::lock_guard g(seen.mu);
    ASSERT_EQ(seen.starts.size(), 4u);
    EXPECT_EQ(seen.starts[0], current);
    EXPECT_EQ(seen.starts[1], chosen);
    EXPECT_EQ(seen.starts[2], home_folder());
    EXPECT_EQ(seen.starts[3], chosen);
  }

  // Cancelled.
  mode = 1;
  r = request(svc, "POST", "/api/export/browse", "{}");
  EXPECT_EQ(r.body, R"({"ok": false, "dir": "", "error": "cancelled"})");
  EXPECT_EQ(svc.export_dir(), chosen);

  // No answer within the limit: cancelled; a choice made later is discarded.
  mode = 2;
  r = request(svc, "POST", "/api/export/browse", "{}");
  EXPECT_EQ(r.body, R"({"ok": false, "dir": "", "error": "cancelled"})");
  release.store(true);
  ASSERT_TRUE(wait_until([&] { return late_done.load(); }));
  EXPECT_EQ(svc.export_dir(), chosen);
  EXPECT_FALSE(fs::exists(ts.dir.path() + "/too-late"));
}

TEST_F(ExportRoutes, OpenAlwaysAnswersOkAndOpensOnlyExistingFolders) {
  const std::string& log = g_desktop.log;
  for (const char* body : {R"({"dir": "/no/such/folder"})", R"({"dir": "  "})", "{}", R"({"dir": null})",
                           R"({"dir": 7})"}) {
    SCOPED_TRACE(body);
    Response r = request(svc, "POST", "/api/export/open", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
  EXPECT_FALSE(fs::exists(log));

  // A relative folder named like an option reaches the opener as an absolute path.
  const std::string rel = "-n-tavrin-" + std::to_string(::getpid());
  fs::create_directories(rel);
  Response r = request(svc, "POST", "/api/export/open", json{{"dir", " " + rel + " "}}.dump());
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(wait_until([&] { return fs::exists(log) && read_file(log).value_or("").size() > 0; }));
  EXPECT_EQ(read_file(log).value_or(""), (fs::current_path() / rel).string() + "\n");
  fs::remove_all(rel);
}

// The bout records: written by the card store into the export folder, served
// as they lie there (CR LF kept), under the access check; a record not
// written and any other name 404.
TEST_F(ExportRoutes, BoutRecordDownloads) {
  svc.card_store->save_record(json{{"number", 7}, {"corners", {{"A", {{"name", "Ali, \"K\""}}}, {"B", {{"name", "Bo"}}}}},
                                   {"format", json::object()}, {"startTs", 1}, {"endTs", 2}, {"result", "none"},
                                   {"final", {{"A", json::object()}, {"B", json::object()}}},
                                   {"periods", json::array()}, {"scores", json::array()}, {"actions", json::array()}});
  ASSERT_TRUE(wait_until([&] { return snapshot(svc)["bout"]["records"].size() == 2; }));
  EXPECT_EQ(compact(snapshot(svc)["bout"]["records"]), R"(["bout-7.csv","bout-7.json"])");
  Response r = request(svc, "GET", "/api/bout/bout-7.csv");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"bout-7.csv\"");
  EXPECT_EQ(r.body, read_file(svc.export_dir() + "/bout-7.csv").value_or("<none>"));
  EXPECT_NE(r.body.find(";1;;;;;;;;;;;;;;;\"Ali, \"\"K\"\" / Bo\";"), std::string::npos) << r.body;
  // The card results of the run, beside the records, one row per bout.
  Response results = request(svc, "GET", "/api/card-results.csv");
  EXPECT_EQ(results.status, 200);
  EXPECT_EQ(results.header("Content-Disposition"), "attachment; filename=\"card-results.csv\"");
  EXPECT_NE(results.body.find("\r\n7;"), std::string::npos) << results.body;
  EXPECT_EQ(json::parse(request(svc, "GET", "/api/card-results.json").body)["bouts"][0]["nameA"], "Ali, \"K\"");
  EXPECT_EQ(request(svc, "GET", "/api/bout/bout-7.json").header("Content-Type"), "application/json; charset=utf-8");
  // A record never written, by either name, is no record: 404, not an empty
  // file; the JSON one with a JSON body that a script's fetch().json() reads.
  Response missing = request(svc, "GET", "/api/bout/bout-8.json");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error": "not found"})");
  for (const char* bad : {"/api/bout/bout-8.csv", "/api/bout/bout-7.txt", "/api/bout/..%2Fbout-7.csv", "/api/bout/bout-.csv",
                          "/api/bout/tavrin_recovery.json", "/api/bout/bout-7.csv/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(request(svc, "GET", bad).status, 404);
  }
  RawClient lan(svc.PORT, false, "127.0.0.2");
  lan.send("GET /api/bout/bout-7.csv HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.PORT) + "\r\n\r\n");
  EXPECT_EQ(parse(lan.read_response()).status, 403);
}

// A path on this machine's disk is the operator's. The export action names a
// folder from every road; only the operator's machine (and the service
// itself) moves it. From a LAN device or a relay window the folder stays,
// nothing is created, the rest of the action holds, and bout.refused tells
// every page for 10 s.
TEST_F(ExportRoutes, ExportFolderChangesOnlyFromTheOperatorsMachine) {
  using Road = ActionOrigin::Road;
  struct Case {
    const char* name;
    Road road;
    bool taken;
    const char* shown_road;
  };
  const Case cases[] = {
      {"loopback", Road::Local, true, ""},
      {"the service itself", Road::Internal, true, ""},
      {"LAN device", Road::Lan, false, "lan"},
      {"relay window", Road::Relay, false, "relay"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = svc.export_dir();
    const std::string target = ts.dir.path() + "/peer-choice-" + std::to_string(n++);
    const bool was_enabled = snapshot(svc)["exportEnabled"].get<bool>();
    apply_action(svc, "export", json{{"action", "export"}, {"enabled", !was_enabled}, {"formats", {"txt"}}, {"exportDir", target}},
                 ActionOrigin{c.road, {}});
    json snap = snapshot(svc);
    EXPECT_EQ(snap["exportEnabled"], !was_enabled) << "the rest of the action holds";
    EXPECT_EQ(snap["exportFormats"], json::array({"txt"}));
    EXPECT_EQ(svc.export_dir(), c.taken ? target : before);
    EXPECT_EQ(fs::exists(target), c.taken);
    {
      MutexLock g(svc.PREFS_LOCK);
      EXPECT_EQ(svc.PREFS["exportDir"] == target, c.taken);
    }
    const json& refused = snap["bout"]["refused"];
    if (c.taken) {
      EXPECT_TRUE(refused.is_null()) << refused;
    } else {
      ASSERT_TRUE(refused.is_object()) << snap["bout"];
      EXPECT_EQ(refused["action"], "export");
      EXPECT_EQ(refused["param"], "exportDir");
      EXPECT_EQ(refused["road"], c.shown_road);
      ts.clock->advance_ms(REFUSAL_SHOWN_MS);
      EXPECT_TRUE(snapshot(svc)["bout"]["refused"].is_null()) << "shown for a while, then gone";
    }
  }

  // The same over the wire: a LAN device with the token, by action and by
  // the folder route; the operator's machine by the folder route.
  const std::string lan_dir = ts.dir.path() + "/lan-choice";
  const std::string before = svc.export_dir();
  auto lan_post = [&](const std::string& path, const json& body) {
    RawClient lan(svc.PORT, false, "127.0.0.2");
    const std::string text = body.dump();
    lan.send("POST " + path + "?tok=" + svc.control_token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.PORT) +
             "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
    return parse(lan.read_response());
  };
  Response r = lan_post("/api/control", json{{"action", "exportConfig"}, {"exportDir", lan_dir}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse_json(r.body).value_or(json())["bout"]["refused"]["road"], "lan") << r.body;
  r = lan_post("/api/export/setdir", json{{"dir", lan_dir}});
  EXPECT_EQ(r.body, spaced(folder_result(false, "", kOperatorMachineOnly)));
  EXPECT_EQ(svc.export_dir(), before);
  EXPECT_FALSE(fs::exists(lan_dir));
  r = request(svc, "POST", "/api/export/setdir", json{{"dir", lan_dir}}.dump());
  EXPECT_EQ(parse_json(r.body).value_or(json())["ok"], true) << r.body;
  EXPECT_EQ(svc.export_dir(), lan_dir);
}
