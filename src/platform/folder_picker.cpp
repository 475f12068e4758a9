#include "platform/folder_picker.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace tavrin {

namespace {
constexpr const char* kDialogTitle = "Choisir le dossier d'export Tavrin";
}

std::vector<std::string> zenity_arguments(const std::string& initial_dir) {
  std::string start = initial_dir;
  if (start.empty() || start.back() != '/') start += '/';
  // Every value is one element of the vector, joined to its option by "=", so
  // a folder name can never be read as an option of its own.
  return {"zenity", "--file-selection", "--directory", std::string("--title=") + kDialogTitle, "--filename=" + start};
}

std::string home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return res->pw_dir;
  return "/";
}

namespace {

// A child process with its standard output on a pipe; the child is ended and
// reaped when the object goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (out_ >= 0) ::close(out_);
    end();
  }

  bool spawn(const std::vector<std::string>& args) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      return false;
    }
    pid_ = pid;
    out_ = p[0];
    return true;
  }

  // Reads standard output until it closes, the deadline passes or stop is
  // requested (checked every 50 ms). False when it did not close in time.
  bool read_all(std::string& out, std::chrono::steady_clock::time_point deadline, const std::stop_token& stop,
                size_t max_bytes) {
    char buf[4096];
    for (;;) {
      if (stop.stop_requested()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{out_, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      if (n == 0) return true;
      if (out.size() < max_bytes) out.append(buf, std::min(static_cast<size_t>(n), max_bytes - out.size()));
    }
  }

  // Waits for the child's exit; its status, or -1 when it did not exit normally.
  int wait_exit() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    pid_ = -1;
    if (r < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // Ends the child (a polite signal, then a forced one) and reaps it.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 40; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

std::optional<std::string> zenity_pick(const std::string& initial_dir, std::chrono::milliseconds limit,
                                       std::stop_token stop) {
  if (!has_display()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Child child;
  if (!child.spawn(zenity_arguments(initial_dir))) return std::nullopt;  // no zenity
  std::string out;
  if (!child.read_all(out, deadline, stop, 64 * 1024)) return std::nullopt;  // child ended by ~Child
  if (child.wait_exit() != 0) return std::nullopt;                          // cancelled or failed
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

FolderPicker native_folder_picker() { return zenity_pick; }

}  // namespace tavrin
