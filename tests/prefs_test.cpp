// The preferences store: the file form byte for byte, the load rules, and
// the save through a temporary file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/prefs.h"
#include "support/test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::test;

namespace {
void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
}  // namespace

TEST(PrefsFile, DefaultsInTheirEightLines) {
  TempDir d;
  const std::string path = d.path() + "/tavrin_config.json";
  save_prefs(path, default_prefs());
  EXPECT_EQ(*read_file(path),
            "{\n"
            "  \"shortcuts\": {\n"
            "    \"action\": \"Space\",\n"
            "    \"reset\": \"KeyR\"\n"
            "  },\n"
            "  \"language\": \"fr\",\n"
            "  \"exportDir\": \"\"\n"
            "}");
  EXPECT_FALSE(fs::exists(path + ".tmp")) << "the temporary file is renamed over the target";
}

TEST(PrefsFile, RawUtf8EscapedControlsAndNestedValues) {
  TempDir d;
  const std::string path = d.path() + "/tavrin_config.json";
  json p = default_prefs();
  p["shortcuts"]["action"] = json::object();
  p["shortcuts"]["reset"] = json::array({1, "a\"b\\c\x01"});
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

TEST(PrefsFile, FailedSaveIsIgnoredAndKeepsTheOldFile) {
  TempDir d;
  save_prefs(d.path() + "/missing/tavrin_config.json", default_prefs());
  EXPECT_FALSE(fs::exists(d.path() + "/missing"));
  // The target is a folder: the rename fails, nothing is left behind.
  fs::create_directories(d.path() + "/dir.json");
  save_prefs(d.path() + "/dir.json", default_prefs());
  EXPECT_TRUE(fs::is_directory(d.path() + "/dir.json"));
  EXPECT_FALSE(fs::exists(d.path() + "/dir.json.tmp"));
}

TEST(PrefsLoad, Rules) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string expected;             // compact form of the result
  };
  const std::string defaults = R"({"shortcuts":{"action":"Space","reset":"KeyR"},"language":"fr","exportDir":""})";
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
      {"shortcuts not an object", R"({"shortcuts": ["Space"], "language": "en"})",
       R"({"shortcuts":{"action":"Space","reset":"KeyR"},"language":"en","exportDir":""})"},
      {"exportDir empty or not a text", R"({"exportDir": 5})", defaults},
      {"non-ASCII exportDir", "{\"exportDir\": \"/m\xC3\xA9\"}",
       R"({"shortcuts":{"action":"Space","reset":"KeyR"},"language":"fr","exportDir":"/m\u00e9"})"},
  };
  for (const auto& c : cases) {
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
  write(data.path() + "/tavrin_config.json", R"({"exportDir": "/no/such/folder", "language": "en"})");
  TestService t([&](ServiceOptions& o) { o.paths.DATADIR = o.paths.RUNDIR = data.path(); }, false);
  EXPECT_EQ(t.svc->export_dir(), data.path() + "/exports");
  MutexLock g(t.svc->PREFS_LOCK);
  EXPECT_EQ(t.svc->PREFS["exportDir"], "/no/such/folder") << "kept as read";
  EXPECT_EQ(t.svc->PREFS["language"], "en");
}
