// Changing the export folder: trim, create with parents, replace, remember,
// and answer a folder result.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "exports/export_dir.h"
#include "match/engine.h"
#include "prefs/prefs.h"
#include "support/test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::test;

namespace {
// These tests call set_export_dir directly on a Service built without its threads, and check each
// outcome in up to four places: the JSON answer, the folder on disk, the live value from
// export_dir(), and the preferences in memory and in the file at CONFIG_PATH. An accepted path
// changes the live folder first and foremost: a failed save is reported beside the success. A
// refused path must leave the old folder and the preferences as they were. Each test has its own
// TestService and temporary folder, so no preferences file exists until a change is saved.
json saved_prefs(Service& s) { return load_prefs(s.CONFIG_PATH); }
}  // namespace

TEST(SetExportDir, BlankPathChangesNothing) {
  TestService t(nullptr, false);
  const std::string before = t.svc->export_dir();
  for (const std::string& p : {std::string(""), std::string("   "), std::string(" \t\n ")}) {
    json r = set_export_dir(*t.svc, p);
    EXPECT_EQ(spaced(r), R"({"ok": false, "dir": "", "error": "empty path"})");
  }
  EXPECT_EQ(t.svc->export_dir(), before);
  EXPECT_FALSE(fs::exists(t.svc->CONFIG_PATH));
}

TEST(SetExportDir, CreatesNestedFolderStoresAndAnswers) {
  TestService t(nullptr, false);
  const std::string target = t.dir.path() + "/a/b/c";
  json r = set_export_dir(*t.svc, "  " + target + "  ");
  // The path goes through json().dump() so that it is quoted and escaped as in the answer,
  // whatever characters the temporary folder's name holds.
  EXPECT_EQ(spaced(r), R"({"ok": true, "dir": )" + json(absolute_normalised(target)).dump() + R"(, "error": ""})");
  EXPECT_TRUE(is_directory(target));
  EXPECT_EQ(folder_names(target), std::vector<std::string>{}) << "the probe file is removed";
  EXPECT_EQ(t.svc->export_dir(), target);
  EXPECT_EQ(saved_prefs(*t.svc)["exportDir"], target);
  EXPECT_EQ(snapshot(*t.svc)["exportDir"], absolute_normalised(target)) << "the next snapshot names the new folder";
  // An existing folder is fine too.
  EXPECT_TRUE(set_export_dir(*t.svc, target)["ok"].get<bool>());
}

TEST(SetExportDir, RelativePathStoredAsTypedAnsweredAbsolute) {
  TestService t(nullptr, false);
  const std::string old_cwd = fs::current_path().string();
  // The working directory belongs to the whole process, so it is put back before any check runs.
  fs::current_path(t.dir.path());
  json r = set_export_dir(*t.svc, " clips/./today/ ");
  // Read back from the system instead of reusing t.dir.path(), which may spell the same folder
  // differently, for instance through a symbolic link.
  const std::string cwd = fs::current_path().string();
  fs::current_path(old_cwd);
  EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(r["dir"], absolute_normalised(cwd + "/clips/today"));
  // Only the outer blanks go: " clips/./today/ " is kept as "clips/./today/", while the answer
  // ends in "/clips/today".
  EXPECT_EQ(t.svc->export_dir(), "clips/./today/");
  EXPECT_EQ(saved_prefs(*t.svc)["exportDir"], "clips/./today/");
  EXPECT_TRUE(is_directory(t.dir.path() + "/clips/today"));
}

// Folders that cannot take the export files are refused with the system's
// error text, before anything changes.
TEST(SetExportDir, InvalidAndUnwritableFoldersAreRefused) {
  TestService t(nullptr, false);
  const std::string before = t.svc->export_dir();
  const std::string cut = t.dir.path() + "/n";
  const std::string locked = t.dir.path() + "/locked";
  fs::create_directories(locked);
  // Mode 555 lets users list and enter the folder but not add files. The folder already exists, so
  // the refusal has to come from trying to write there.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    const char* name;
    std::string dir;
    std::string error;
    bool skip;
  };
  // The NUL is built as std::string(1, '\0') because a plain literal converted to a string would
  // end at it. A C call given this path would see only "<temp>/n", which is why that name is
  // checked after the loop.
  const std::vector<Case> cases = {
      {"a NUL byte", cut + std::string(1, '\0') + "evil", path_error(std::string(1, '\0')), false},
#ifdef _WIN32
      // A character no Windows path may hold.
      {"a '|' in a name", cut + "|evil", path_error("|"), false},
#else
      // A folder that even root cannot add a file to.
      {"/proc/self", "/proc/self", errno_text(ENOENT), false},
      // Root writes into any folder whatever its mode; the case holds for users.
      {"a folder of mode 555", locked, errno_text(EACCES), ::geteuid() == 0},
#endif
  };
  for (const auto& c : cases) {
    if (c.skip) continue;
    json r = set_export_dir(*t.svc, c.dir);
    EXPECT_EQ(spaced(r), spaced(json{{"ok", false}, {"dir", ""}, {"error", c.error}})) << c.name;
    EXPECT_EQ(t.svc->export_dir(), before) << c.name;
  }
  EXPECT_FALSE(fs::exists(cut)) << "the name cut at the NUL (or at the '|') is not created";
  EXPECT_FALSE(fs::exists(t.svc->CONFIG_PATH)) << "the preferences are untouched";
  MutexLock g(t.svc->PREFS_LOCK);
  EXPECT_EQ(t.svc->PREFS["exportDir"], "");
}

TEST(SetExportDir, PathNamingAFileFailsWithTheSystemError) {
  TestService t(nullptr, false);
  const std::string before = t.svc->export_dir();
  const std::string file = t.dir.path() + "/plain.txt";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // loop uses its path.
  std::ofstream(file) << "x";
  // The first path is itself a file; the second needs a file as its parent folder.
  for (const std::string& p : {file, file + "/sub"}) {
    json r = set_export_dir(*t.svc, p);
    EXPECT_FALSE(r["ok"].get<bool>()) << p;
    EXPECT_EQ(r["dir"], "") << p;
    const std::string err = r["error"].get<std::string>();
    EXPECT_FALSE(err.empty()) << p;
    EXPECT_NE(err, "empty path") << p;
    // The wording depends on which error the system reports, such as "File exists" or "Not a
    // directory", so either word is accepted.
    EXPECT_TRUE(err.find("exists") != std::string::npos || err.find("directory") != std::string::npos) << err;
  }
  EXPECT_EQ(t.svc->export_dir(), before);
  EXPECT_FALSE(fs::exists(t.svc->CONFIG_PATH)) << "a failed change leaves the preferences untouched";
}

TEST(SetExportDir, UnwritablePreferencesStillChangeTheFolderAndSaySo) {
  TestService t(nullptr, false);
  fs::create_directories(t.svc->CONFIG_PATH);  // a folder where the file should be
  const std::string target = t.dir.path() + "/x";
  // A failed save leaves "ok" true and "error" empty; the reason appears only in the additional
  // "saveError" member.
  EXPECT_EQ(spaced(set_export_dir(*t.svc, target)),
            R"({"ok": true, "dir": )" + json(absolute_normalised(target)).dump() + R"(, "error": "", "saveError": ")" +
                target_is_folder_error() + R"("})");
  EXPECT_EQ(t.svc->export_dir(), target);
  MutexLock g(t.svc->PREFS_LOCK);
  EXPECT_EQ(t.svc->PREFS["exportDir"], target);
}

TEST(SetExportDir, SavesTheWholePreferences) {
  TestService t(nullptr, false);
  {
    // The inner block releases the lock before set_export_dir runs, since that call updates PREFS
    // too.
    MutexLock g(t.svc->PREFS_LOCK);
    // Set in memory only, so finding it in the file shows that the save writes more than
    // exportDir.
    t.svc->PREFS["language"] = "en";
  }
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the "d" of "dia" would become part of \xA9.
  const std::string target = t.dir.path() + "/m\xC3\xA9" "dia";
  json r = set_export_dir(*t.svc, target);
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  const auto saved = read_file(t.svc->CONFIG_PATH);
  ASSERT_TRUE(saved) << "the preferences file is written";
  EXPECT_EQ(*saved, "{\n  \"shortcuts\": {\n    \"action\": \"Space\",\n    \"reset\": "
                                            "\"KeyR\"\n  },\n  \"language\": \"en\",\n  \"exportDir\": " +
                                                json(target).dump() + "\n}");
}
