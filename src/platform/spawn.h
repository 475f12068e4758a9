// Starting a child process: the one way the service starts another program
// (the browser opener, the file-manager opener, the folder dialog).
//
// The program is looked up along PATH before anything is started and run with
// an argument vector, never through a shell, so no argument is ever parsed as
// a command. The child starts with an empty signal mask and every signal at
// its default disposition, whatever the calling thread blocks or the process
// ignores (the launcher blocks SIGINT and SIGTERM and ignores SIGPIPE for its
// own use): a dialog can be ended with SIGTERM, and a browser behaves as when
// started from a desktop. Its standard input is /dev/null. Every child is
// reaped: an owned child by its ChildProcess, a detached one by init.
// Any thread. POSIX systems: the Windows back ends start their programs
// themselves (CreateProcessW by full path with a quoted argument text, or
// ShellExecuteEx), as the child's signals, reaping and descriptors above have
// no Windows counterpart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavrin {

struct SpawnOptions {
  // Standard output on a pipe that the caller reads (ChildProcess::stdout_fd).
  bool capture_stdout = false;
  // Standard output and error stay those of this process; otherwise /dev/null
  // (unless captured).
  bool keep_output = false;
};

// A child process owned by this object: ended (SIGTERM, then SIGKILL after a
// grace period) and reaped when it goes, unless it was waited for.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The read end of the captured standard output; -1 when not captured.
  int stdout_fd() const { return out_; }
  // Waits for the exit; the exit status, or -1 when it did not exit normally.
  int wait_exit();
  // Waits for the end; the wait status (WIFEXITED, WTERMSIG...), -1 when there
  // is no child.
  int wait_status();
  // Ends the child: SIGTERM, up to `grace` for it to go, then SIGKILL; reaped.
  void end(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

 private:
  friend bool spawn_child(const std::vector<std::string>&, ChildProcess&, SpawnOptions);
  pid_t pid_ = -1;
  int out_ = -1;
};

// Starts argv[0] with the arguments argv[1..] as an owned child. False, with
// `out` untouched, when the program is not found or could not be started.
bool spawn_child(const std::vector<std::string>& argv, ChildProcess& out, SpawnOptions opts = {});

// Starts argv[0] with the arguments argv[1..] in a session of its own and
// does not wait for it: an intermediate process exits at once and is reaped
// here, and the program is adopted (and reaped) by init. True once the
// program's exec succeeded.
bool spawn_detached(const std::vector<std::string>& argv, SpawnOptions opts = {});

// The full path of `program` along PATH ("/usr/local/bin:/usr/bin:/bin" when
// unset); a name with a "/" is returned as it is; "" when not found.
std::string find_program(const std::string& program);

}  // namespace tavrin
