// Child processes start with the default signal mask and dispositions even
// when the calling thread blocks and the process ignores signals, as the
// launcher does; owned and detached children alike.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/spawn.h"
#include "support/test_support.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// What the launcher does to itself: SIGINT and SIGTERM blocked, SIGPIPE ignored.
// Undone when the test ends.
class LauncherSignals {
 public:
  LauncherSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    old_pipe_ = signal(SIGPIPE, SIG_IGN);
  }
  ~LauncherSignals() {
    signal(SIGPIPE, old_pipe_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_;
  void (*old_pipe_)(int);
};

// The value of a "Name:\t<hex>" line of /proc/<pid>/status text; "" if absent.
std::string status_field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  return "";
}

// A signal set of a status line, without signals 32 and 33: the C library
// keeps those for its own threads, refuses to change them, and they come
// ignored from some parents (a test runner's) and reach every child that way.
uint64_t own_signals(const std::string& hex) {
  const uint64_t libc_internal = (uint64_t{1} << 31) | (uint64_t{1} << 32);
  return std::stoull(hex, nullptr, 16) & ~libc_internal;
}

}  // namespace

TEST(Spawn, OwnedChildGetsTheDefaultMaskAndDispositions) {
  LauncherSignals launcher;
  ChildProcess child;
  SpawnOptions opts;
  opts.capture_stdout = true;
  ASSERT_TRUE(spawn_child({"cat", "/proc/self/status"}, child, opts));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(child.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_FALSE(child.running());
  ASSERT_NE(status_field(out, "SigBlk"), "") << out;
  EXPECT_EQ(own_signals(status_field(out, "SigBlk")), 0u) << "no signal blocked in the child";
  EXPECT_EQ(own_signals(status_field(out, "SigIgn")), 0u) << "no signal ignored in the child";
}

TEST(Spawn, OwnedChildEndsOnTermination) {
  LauncherSignals launcher;
  ChildProcess child;
  ASSERT_TRUE(spawn_child({"sleep", "600"}, child));
  // SIGTERM reaches it although this thread blocks SIGTERM: it ends by that
  // signal (a child that kept the mask would keep it pending and sleep on).
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  const int status = child.wait_status();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(child.running());
}

TEST(Spawn, DetachedChildGetsTheDefaultMaskAndItsOwnSession) {
  LauncherSignals launcher;
  TempDir dir;
  const std::string file = dir.path() + "/status";
  ASSERT_TRUE(spawn_detached({"dd", "if=/proc/self/status", "of=" + file, "status=none"}));
  std::string status;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    status = ss.str();
    return status.find("\nSigCgt:") != std::string::npos;
  }));
  EXPECT_EQ(own_signals(status_field(status, "SigBlk")), 0u);
  EXPECT_EQ(own_signals(status_field(status, "SigIgn")), 0u);
  const std::string ppid = status_field(status, "PPid");
  EXPECT_NE(ppid, std::to_string(getpid())) << "adopted, not our child";
  // Its own session: the session id is its own pid.
  const std::string pid = status_field(status, "Pid");
  const std::string nssid = status_field(status, "NSsid");
  if (!nssid.empty()) { EXPECT_EQ(nssid, pid); }
}

TEST(Spawn, MissingProgramsAndLookup) {
  ChildProcess child;
  EXPECT_FALSE(spawn_child({"tavrin-no-such-program"}, child));
  EXPECT_FALSE(child.running());
  EXPECT_FALSE(spawn_detached({"tavrin-no-such-program"}));
  EXPECT_FALSE(spawn_child({}, child));
  EXPECT_EQ(find_program("tavrin-no-such-program"), "");
  const std::string cat = find_program("cat");
  ASSERT_FALSE(cat.empty());
  EXPECT_EQ(cat.front(), '/');
  EXPECT_EQ(find_program("./relative/prog"), "./relative/prog") << "a name with a slash is taken as it is";
}
