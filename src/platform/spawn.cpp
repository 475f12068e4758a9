// Child processes: fork and exec with the child's signals and standard
// streams set up between them, using only async-signal-safe calls there.
#include "platform/spawn.h"

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

// Starts programs in two ways: as a child that a ChildProcess owns and reaps, or detached, as a
// grandchild that is not waited for. Both build a Prepared before fork and run exec_child after
// it. The outcome of exec comes back over a close-on-exec pipe: end of file means the program is
// running, an errno value means it is not. A ChildProcess holds the pid and the read end of any
// captured output, and destroying it ends the child.
extern char** environ;

namespace tavrin {

namespace {

// Everything the child needs, made before fork.
struct Prepared {
  std::string path;
  std::vector<std::string> args;
  std::vector<char*> argv;
  int report = -1;  // write end of the exec report pipe (close-on-exec)
  int out = -1;     // write end of the captured output pipe, or -1
  bool keep_output = false;
  bool new_session = false;

  bool make(const std::vector<std::string>& a) {
    if (a.empty()) return false;
    path = find_program(a[0]);
    if (path.empty()) return false;
    args = a;
    // argv points into the strings of args, so args must stay unchanged and this object must not
    // be copied afterwards.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    return true;
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const Prepared& p) {
  if (p.new_session) ::setsid();
  // Default dispositions first, then the empty mask, so that nothing pending
  // is delivered to a handler of ours.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
  // Capture wins over keep_output for stdout, while stderr follows keep_output alone. The copies
  // dup2 makes lose close-on-exec and so survive execve.
  if (p.out >= 0) ::dup2(p.out, STDOUT_FILENO);
  else if (!p.keep_output && devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
  if (!p.keep_output && devnull >= 0) ::dup2(devnull, STDERR_FILENO);
  if (devnull > STDERR_FILENO) ::close(devnull);

  ::execve(p.path.c_str(), p.argv.data(), environ);
  const int e = errno;
  (void)!::write(p.report, &e, sizeof e);
  ::_exit(127);
}

// Reads the exec report: true when the pipe closed without a word (exec done).
bool exec_succeeded(int report_read) {
  int err = 0;
  ssize_t n;
  // Blocks until the last write end is closed, so the caller must close its own copy first.
  do n = ::read(report_read, &err, sizeof err);
  while (n < 0 && errno == EINTR);
  return n == 0;
}

// An exit code of 3 gives 3; death by a signal or a failed waitpid gives -1.
int reap(pid_t pid, int options = 0) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, options);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return r == 0 ? -2 : -1;  // -2: still running (WNOHANG)
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A name with a slash is returned unchecked, leaving exec to report a bad one. An empty PATH entry
// means the current directory: "/a::/b" tries /a, then ".", then /b. The <= in the loop lets a
// trailing colon count as such an entry.
std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string full = end > start ? dirs.substr(start, end - start) : std::string(".");
    full.append(1, '/').append(program);
    if (::access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

ChildProcess::~ChildProcess() {
  close_fd(out_);
  end();
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), out_(o.out_) {
  o.pid_ = -1;
  o.out_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    close_fd(out_);
    end();
    pid_ = o.pid_;
    out_ = o.out_;
    o.pid_ = -1;
    o.out_ = -1;
  }
  return *this;
}

// Returns the raw wait status and forgets the pid, so a second call gives -1 and end() cannot
// signal a reused pid.
int ChildProcess::wait_status() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  pid_ = -1;
  return r < 0 ? -1 : status;
}

int ChildProcess::wait_exit() {
  const int status = wait_status();
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls every 5 ms during the grace period, then kills and waits without limit. With a grace of 0,
// SIGKILL follows SIGTERM at once.
void ChildProcess::end(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    if (reap(pid_, WNOHANG) != -2) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  reap(pid_);
  pid_ = -1;
}

bool spawn_child(const std::vector<std::string>& argv, ChildProcess& out, SpawnOptions opts) {
  Prepared p;
  if (!p.make(argv)) return false;
  p.keep_output = opts.keep_output;
  int report[2], pipe_out[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  if (opts.capture_stdout && ::pipe2(pipe_out, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  p.report = report[1];
  p.out = pipe_out[1];
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(p);
  ::close(report[1]);
  // While the parent held this write end, a reader of the output would never see end of file.
  if (pipe_out[1] >= 0) ::close(pipe_out[1]);
  const bool started = pid > 0 && exec_succeeded(report[0]);
  ::close(report[0]);
  if (!started) {
    if (pid > 0) reap(pid);
    if (pipe_out[0] >= 0) ::close(pipe_out[0]);
    return false;
  }
  // Ends any child that out still held; on the failure paths above, out is left untouched.
  out = ChildProcess();
  out.pid_ = pid;
  out.out_ = pipe_out[0];
  return true;
}

bool spawn_detached(const std::vector<std::string>& argv, SpawnOptions opts) {
  Prepared p;
  if (!p.make(argv)) return false;
  p.keep_output = opts.keep_output;
  p.new_session = true;  // a Ctrl+C in our console is not the program's business
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  p.report = report[1];
  const pid_t mid = ::fork();
  if (mid == 0) {
    // The middle process exits at once, so the program is reparented and the caller has no zombie
    // to reap.
    const pid_t program = ::fork();
    if (program == 0) exec_child(p);
    if (program < 0) {
      const int e = errno;
      (void)!::write(p.report, &e, sizeof e);
    }
    ::_exit(program < 0 ? 1 : 0);
  }
  ::close(report[1]);
  // Reaping first cannot stall on the program, since the middle process never waits for it.
  const int mid_status = mid > 0 ? reap(mid) : -1;
  const bool started = mid > 0 && exec_succeeded(report[0]) && mid_status == 0;
  ::close(report[0]);
  return started;
}

}  // namespace tavrin

#endif  // !_WIN32
