// The platform side of the export folder tools: the zenity folder dialog and
// the file-manager opener, run against stand-in programs put first on PATH, so
// the exact argument vectors, the time limit and the reaping can be checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/folder_picker.h"
#include "platform/opener.h"
#include "support/test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

// Sets environment variables for one test and restores them after. These
// tests start no threads of their own before setting them.
class Env {
 public:
  void set(const char* name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::unsetenv(name);
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// True when this process has no child left, running or zombie.
bool no_children() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

struct FakePrograms : ::testing::Test {
  TempDir bin, work;
  Env env;
  std::string log = work.path() + "/args.log";
  void SetUp() override {
    write_script(bin.path() + "/zenity",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_LOG\"\n"
                 "case \"$FAKE_MODE\" in\n"
                 "  choose) printf '%s\\n' \"$FAKE_CHOICE\"; exit 0;;\n"
                 "  empty) exit 0;;\n"
                 "  cancel) exit 1;;\n"
                 "  hang) exec sleep 30;;\n"
                 "esac\n");
    write_script(bin.path() + "/xdg-open", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_LOG.tmp\"\n"
                                           "mv \"$FAKE_LOG.tmp\" \"$FAKE_LOG\"\n");
    env.set("PATH", bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    env.set("FAKE_LOG", log);
    env.set("DISPLAY", ":99");
    env.unset("WAYLAND_DISPLAY");
  }
};

}  // namespace

TEST_F(FakePrograms, ZenityGetsItsArgumentVectorAndItsAnswerIsTheChoice) {
  const std::string start = work.path() + "/-odd name; $(touch x)";
  fs::create_directories(start);
  env.set("FAKE_MODE", "choose");
  env.set("FAKE_CHOICE", "/media/clips/Été 2024");
  std::stop_source stop;
  auto choice = native_folder_picker()(start, 5s, stop.get_token());
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(*choice, "/media/clips/Été 2024");
  EXPECT_EQ(lines(log), (std::vector<std::string>{"--file-selection", "--directory",
                                                  "--title=Choisir le dossier d'export Tavrin",
                                                  "--filename=" + start + "/"}));
  EXPECT_FALSE(fs::exists(work.path() + "/x"));  // no shell ever read the folder name
  EXPECT_TRUE(no_children());
}

TEST_F(FakePrograms, CancelEmptyAnswerNoDisplayAndNoZenityMeanNoChoice) {
  std::stop_source stop;
  for (const char* mode : {"cancel", "empty"}) {
    SCOPED_TRACE(mode);
    env.set("FAKE_MODE", mode);
    EXPECT_FALSE(native_folder_picker()(work.path(), 5s, stop.get_token()).has_value());
    EXPECT_TRUE(fs::exists(log));
    fs::remove(log);
  }
  env.set("FAKE_MODE", "choose");
  env.set("FAKE_CHOICE", "/somewhere");
  env.unset("DISPLAY");
  EXPECT_FALSE(native_folder_picker()(work.path(), 5s, stop.get_token()).has_value());
  EXPECT_FALSE(fs::exists(log));  // not even started without a display
  env.set("DISPLAY", ":99");
  fs::remove(bin.path() + "/zenity");
  EXPECT_FALSE(native_folder_picker()(work.path(), 5s, stop.get_token()).has_value());
  EXPECT_TRUE(no_children());
}

TEST_F(FakePrograms, ADialogStillOpenAtTheLimitIsEndedAndReaped) {
  env.set("FAKE_MODE", "hang");
  std::stop_source stop;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(native_folder_picker()(work.path(), 300ms, stop.get_token()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(no_children());

  // A stop request ends it as well (the service is going away).
  FolderDialogs dialogs;
  auto slot = dialogs.start(work.path(), std::chrono::minutes(10));
  ASSERT_TRUE(wait_until([&] { return fs::exists(log); }));
  EXPECT_FALSE(slot->wait(50ms, nullptr).has_value());
  // ~FolderDialogs requests stop and joins; the slot outlives it.
}

TEST_F(FakePrograms, OpenerGetsTheFolderAsItsOneArgumentAndLeavesNoZombie) {
  const std::string dir = work.path() + "/-n";
  fs::create_directories(dir);
  EXPECT_STREQ(file_manager_program(), "xdg-open");
  ASSERT_TRUE(open_in_file_manager(dir));
  EXPECT_TRUE(no_children());  // the opener was not waited for, and is not our child
  ASSERT_TRUE(wait_until([&] { return fs::exists(log); }));
  EXPECT_EQ(lines(log), std::vector<std::string>{dir});

  fs::remove(bin.path() + "/xdg-open");
  env.set("PATH", bin.path());
  EXPECT_FALSE(open_in_file_manager(dir));
  EXPECT_TRUE(no_children());
}

TEST(PickSlot, TheSlotOutlivesARequestThatGaveUp) {
  std::atomic<bool> release{false};  // outlives the dialogs, whose threads read it
  FolderDialogs dialogs;
  dialogs.set_picker([&](const std::string&, std::chrono::milliseconds, std::stop_token st) -> std::optional<std::string> {
    while (!release.load() && !st.stop_requested()) std::this_thread::sleep_for(1ms);
    return std::string("/late/choice");
  });
  std::weak_ptr<PickSlot> weak;
  {
    auto slot = dialogs.start("/", 1s);
    weak = slot;
    EXPECT_FALSE(slot->wait(30ms, nullptr).has_value());  // the request gives up
  }
  ASSERT_FALSE(weak.expired());  // the picker thread still holds the slot
  release.store(true);
  ASSERT_TRUE(wait_until([&] { return weak.expired(); }));

  // A give-up condition ends the wait early too.
  release.store(false);
  auto slot = dialogs.start("/", 1s);
  EXPECT_FALSE(slot->wait(std::chrono::minutes(1), [] { return true; }).has_value());
  release.store(true);
}
