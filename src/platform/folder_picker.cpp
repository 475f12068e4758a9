#include "platform/folder_picker.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/spawn.h"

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

// Reads the child's standard output until it closes, the deadline passes or
// stop is requested (checked every 50 ms). False when it did not close in time.
bool read_all(int fd, std::string& out, std::chrono::steady_clock::time_point deadline, const std::stop_token& stop,
              size_t max_bytes) {
  char buf[4096];
  for (;;) {
    if (stop.stop_requested()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) return true;
    if (out.size() < max_bytes) out.append(buf, std::min(static_cast<size_t>(n), max_bytes - out.size()));
  }
}

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

std::optional<std::string> zenity_pick(const std::string& initial_dir, std::chrono::milliseconds limit,
                                       std::stop_token stop) {
  if (!has_display()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ChildProcess child;
  SpawnOptions opts;
  opts.capture_stdout = true;
  if (!spawn_child(zenity_arguments(initial_dir), child, opts)) return std::nullopt;  // no zenity
  std::string out;
  if (!read_all(child.stdout_fd(), out, deadline, stop, 64 * 1024)) return std::nullopt;  // ended by ~ChildProcess
  if (child.wait_exit() != 0) return std::nullopt;                          // cancelled or failed
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

FolderPicker native_folder_picker() { return zenity_pick; }

}  // namespace tavrin
