// The preferences store: the file form byte for byte, the load rules, and
// the save through a temporary file.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "prefs/prefs.h"
#include "support/test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::test;

namespace {
// The unnamed stream is closed at the end of the statement, so the bytes are in the file when this
// returns. Binary mode keeps Windows from changing line ends, which the byte comparisons need.
void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
}  // namespace

TEST(PrefsFile, DefaultsInTheirEightLines) {
  TempDir d;
  const std::string path = d.path() + "/tavrin_config.json";
  save_prefs(path, default_prefs());
  // The text ends at the closing brace, with no line end after it. The comparison also fixes the
  // order of the members and the indent of two spaces.
  EXPECT_EQ(*read_file(path),
            "{\n"
            "  \"shortcuts\": {\n"
            "    \"action\": \"Space\",\n"
            "    \"reset\": \"KeyR\"\n"
            "  },\n"
            "  \"language\": \"fr\",\n"
            "  \"exportDir\": \"\"\n"
            "}");
  EXPECT_EQ(folder_names(d.path()), std::vector<std::string>{"tavrin_config.json"})
      << "the temporary file is renamed over the target";
}

TEST(PrefsFile, RawUtf8EscapedControlsAndNestedValues) {
  TempDir d;
  const std::string path = d.path() + "/tavrin_config.json";
  json p = default_prefs();
  // An empty object stays on one line as {}, while the array below is spread out with one element
  // to a line.
  p["shortcuts"]["action"] = json::object();
  p["shortcuts"]["reset"] = json::array({1, "a\"b\\c\x01"});
  // The literal is split because the d that follows is a hexadecimal digit and would be read as
  // part of the escape \xA9.
  p["exportDir"] = "/m\xC3\xA9" "dia/\xE5\xBD\xB1";
  save_prefs(path, p);
  EXPECT_EQ(*read_file(path),
            "{\n"
            "  \"shortcuts\": {\n"
            "    \"action\": {},\n"
            "    \"reset\": [\n"
            "      1,\n"
            "      \"a\\\"b\\\\c\\u0001\"\n"
            "    ]\n"
            "  },\n"
            "  \"language\": \"fr\",\n"
            "  \"exportDir\": \"/m\xC3\xA9" "dia/\xE5\xBD\xB1\"\n"
            "}");
  EXPECT_EQ(load_prefs(path), p) << "what is saved loads back";
}

TEST(PrefsFile, FailedSaveGivesTheSystemErrorAndLeavesNothingBehind) {
  TempDir d;
  // The expected error comes from a helper because its wording depends on the system. The missing
  // folder is not created along the way.
  EXPECT_EQ(save_prefs(d.path() + "/missing/tavrin_config.json", default_prefs()), missing_folder_error());
  EXPECT_FALSE(fs::exists(d.path() + "/missing"));
  // The target is a folder: the rename fails, the temporary file is removed.
  fs::create_directories(d.path() + "/dir.json");
  // Here the temporary file can be written, and only the last step, the rename onto a folder,
  // fails. That is the path on which a left-over file would appear in the listing below.
  EXPECT_EQ(save_prefs(d.path() + "/dir.json", default_prefs()), target_is_folder_error());
  EXPECT_TRUE(fs::is_directory(d.path() + "/dir.json"));
  EXPECT_EQ(folder_names(d.path()), std::vector<std::string>{"dir.json"});
  EXPECT_EQ(save_prefs(d.path() + "/ok.json", default_prefs()), "");
}

#ifndef _WIN32  // two processes through fork()
// Two programs sharing one data folder save at the same time, as fast as they
// can, two files of very different lengths; a third reads all the while.
// Every read is one whole file, and so is what is left at the end.
TEST(PrefsFile, TwoProcessesSavingAtOnceLeaveOneWholeFile) {
  TempDir d;
  const std::string path = d.path() + "/tavrin_config.json";
  json a = default_prefs(), b = default_prefs();
  a["language"] = "a";
  b["language"] = std::string(20000, 'b');
  b["exportDir"] = "/b";
  // Saved before the writers start, so the file exists from the first read on; a missing file
  // counts as a bad read below.
  ASSERT_EQ(save_prefs(path, a), "");
  constexpr int kSaves = 400;
  std::vector<pid_t> writers;
  for (const json* p : {&a, &b}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports only through its exit status and leaves with _exit. Returning would run
    // the destructors and the rest of the test a second time, in the wrong process.
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kSaves; ++i) failed += !save_prefs(path, *p).empty();
      ::_exit(failed ? 1 : 0);
    }
    writers.push_back(pid);
  }
  long reads = 0, bad = 0;
  std::string first_bad;
  // A read is good only if it parses and equals one of the two values as a whole. A file that is
  // missing, cut short or mixed from both counts as bad, and the first such text is kept for the
  // failure message.
  auto check = [&] {
    auto text = read_file(path);
    ++reads;
    auto parsed = text ? parse_json_object(*text) : std::nullopt;
    if (!parsed || (*parsed != a && *parsed != b)) {
      if (bad++ == 0) first_bad = text ? text->substr(0, 60) + "... (" + std::to_string(text->size()) + " bytes)" : "<none>";
    }
  };
  int running = 2, statuses = 0;
  while (running > 0) {
    check();
    // Taken by reference, because a writer that has ended is marked with -1 in the list. The test
    // for a positive value then keeps waitpid from being called with -1, which would mean any
    // child.
    for (pid_t& pid : writers) {
      int st = 0;
      if (pid > 0 && ::waitpid(pid, &st, WNOHANG) == pid) {
        // A writer killed by a signal counts as failed, just like one that exits with a code other
        // than 0.
        statuses |= (WIFEXITED(st) && WEXITSTATUS(st) == 0) ? 0 : 1;
        pid = -1;
        --running;
      }
    }
  }
  // The loop may have read last before the final save, so one more read checks what is left once
  // both writers are gone.
  check();
  EXPECT_EQ(statuses, 0) << "every save of both writers succeeded";
  EXPECT_EQ(bad, 0) << bad << " of " << reads << " reads; the first: " << first_bad;
  EXPECT_GT(reads, 1);
  EXPECT_EQ(folder_names(d.path()), std::vector<std::string>{"tavrin_config.json"}) << "no temporary file left";
}
#endif

// The operator learns that a change was not kept: the answer carries the
// system's error after the values, which stay in force for this run.
TEST(PrefsRoute, AFailedSaveIsAnsweredAndTheChangeHoldsForThisRun) {
  TestService t;
  Service& svc = *t.svc;
  // Opens a new connection for each request and returns the body alone. The status is expected to
  // be 200 even when the save fails, since that failure is told in the body.
  auto request = [&](const std::string& method, const std::string& body) {
    RawClient c(svc.PORT);
    c.send(method + " /api/prefs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.PORT) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string r = c.read_response();
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200") << r;
    return r.substr(r.find("\r\n\r\n") + 4);
  };
  // The folder makes the rename at the end of the save fail, so the values can change in memory
  // only.
  fs::create_directories(svc.CONFIG_PATH);  // a folder where the file should be
  EXPECT_EQ(request("POST", R"({"language": "en"})"),
            R"({"shortcuts": {"action": "Space", "reset": "KeyR"}, "language": "en", "exportDir": "", "saveError": ")" +
                target_is_folder_error() + R"("})");
  // The language is still "en", from memory, and the error is gone: it belongs to the answer of
  // the change that failed, not to the values.
  EXPECT_EQ(request("GET", ""), R"({"shortcuts": {"action": "Space", "reset": "KeyR"}, "language": "en", "exportDir": ""})");

  // With the folder out of the way, the next change writes the whole set. This is how the language
  // from the failed save reaches the file, though the request names only a shortcut.
  fs::remove(svc.CONFIG_PATH);
  EXPECT_EQ(request("POST", R"({"shortcuts": {"reset": "KeyT"}})"),
            R"({"shortcuts": {"action": "Space", "reset": "KeyT"}, "language": "en", "exportDir": ""})")
      << "a save that works answers the values alone";
  EXPECT_EQ(load_prefs(svc.CONFIG_PATH)["language"], "en");
  // The page's further shortcuts join once remapped, as key code texts only.
  EXPECT_EQ(request("POST", R"({"shortcuts": {"undo": "KeyZ", "stop": 5, "nope": "KeyN", "mute": "KeyM"}})"),
            R"({"shortcuts": {"action": "Space", "reset": "KeyT", "undo": "KeyZ", "mute": "KeyM"}, "language": "en", "exportDir": ""})");
  // The file holds the same shortcuts as the answer: "stop" was dropped because 5 is not a text,
  // and "nope" because the name is not known.
  EXPECT_EQ(compact(load_prefs(svc.CONFIG_PATH)["shortcuts"]), R"({"action":"Space","reset":"KeyT","undo":"KeyZ","mute":"KeyM"})");
}

TEST(PrefsLoad, Rules) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string expected;             // compact form of the result
  };
  const std::string defaults = R"({"shortcuts":{"action":"Space","reset":"KeyR"},"language":"fr","exportDir":""})";
  // A text that cannot be read as a JSON object gives the defaults as a whole, and a byte-order
  // mark is enough for that. Inside an object, each member falls back on its own. The shortcuts
  // "action" and "reset" keep a value of any type, even null, while the further ones must be
  // texts. The language must be a text but may be empty.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, defaults},
      {"an array", "[1,2]", defaults},
      {"a number", "42", defaults},
      {"broken text", "{\"language\": \"de\"", defaults},
      {"a byte-order mark", "\xEF\xBB\xBF{\"language\": \"de\"}", defaults},
      {"not UTF-8", "{\"language\": \"d\xFF\"}", defaults},
      {"empty file", "", defaults},
      {"shortcut kept, unknown dropped, language not a text",
       R"({"shortcuts": {"action": "KeyR", "other": "X"}, "language": 5})",
       R"({"shortcuts":{"action":"KeyR","reset":"KeyR"},"language":"fr","exportDir":""})"},
      {"shortcuts of any type, empty language, extra members dropped",
       R"({"extra": 1, "shortcuts": {"reset": {"k": 1}, "action": null}, "language": "", "exportDir": "/x"})",
       R"({"shortcuts":{"action":null,"reset":{"k":1}},"language":"","exportDir":"/x"})"},
      {"the page's further shortcuts: texts kept, other values dropped",
       R"({"shortcuts": {"timerA": "KeyQ", "undo": 5, "stop": "KeyS"}})",
       R"({"shortcuts":{"action":"Space","reset":"KeyR","timerA":"KeyQ","stop":"KeyS"},"language":"fr","exportDir":""})"},
      {"shortcuts not an object", R"({"shortcuts": ["Space"], "language": "en"})",
       R"({"shortcuts":{"action":"Space","reset":"KeyR"},"language":"en","exportDir":""})"},
      {"exportDir empty or not a text", R"({"exportDir": 5})", defaults},
      {"non-ASCII exportDir", "{\"exportDir\": \"/m\xC3\xA9\"}",
       R"({"shortcuts":{"action":"Space","reset":"KeyR"},"language":"fr","exportDir":"/m\u00e9"})"},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so no file from an earlier row can be loaded by mistake.
    TempDir d;
    const std::string path = d.path() + "/tavrin_config.json";
    if (c.file) write(path, *c.file);
    EXPECT_EQ(compact(load_prefs(path)), c.expected) << c.name;
    if (c.file) EXPECT_EQ(*read_file(path), *c.file) << c.name << ": loading never rewrites the file";
    else EXPECT_FALSE(fs::exists(path)) << c.name;
  }
}

TEST(PrefsStartup, NoFileWrittenAndStoredFolderKeptWhenMissing) {
  TempDir data;
  // The file is in place before the service is built, because the preferences are read while it
  // starts.
  write(data.path() + "/tavrin_config.json", R"({"exportDir": "/no/such/folder", "language": "en"})");
  TestService t([&](ServiceOptions& o) { o.paths.DATADIR = o.paths.RUNDIR = data.path(); }, false);
  // The stored folder does not exist, so the service works with "exports" under its data folder.
  // The preference itself is left alone and applies again once the folder is back.
  EXPECT_EQ(t.svc->export_dir(), data.path() + "/exports");
  // The preferences are shared with the threads of the service, so the reads below are made under
  // their lock.
  MutexLock g(t.svc->PREFS_LOCK);
  EXPECT_EQ(t.svc->PREFS["exportDir"], "/no/such/folder") << "kept as read";
  EXPECT_EQ(t.svc->PREFS["language"], "en");
}
