#include "platform/program.h"
#include "platform/spawn.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>

namespace tavrin {

namespace {

sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

std::string executable_path(const char* argv0) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return argv0 ? argv0 : "";
  return exe.string();
}

bool has_graphical_session() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

// A POSIX program always has the standard streams it was started with.
void attach_parent_console() {}

// zenity, the desktop's dialog tool (the folder picker's too), as a child
// that is waited for; its text is shown as it is, not as markup.
bool show_error_box(const std::string& title, const std::string& text) {
  if (!has_graphical_session()) return false;
  ChildProcess box;
  if (!spawn_child({"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + text}, box)) return false;
  box.wait_exit();
  return true;
}

bool offer_quit_box(const std::string&, const std::string&) { return false; }

void take_quit_requests() {
  // Taken synchronously (sigwait) or by the GUI loop; every thread started
  // from here on inherits the blocked set.
  sigset_t set = quit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void wait_for_quit_request() {
  sigset_t set = quit_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void at_process_end(void (*hook)()) { std::at_quick_exit(hook); }

void end_process(int status) { std::quick_exit(status); }

}  // namespace tavrin
