// The system browser opener: xdg-open, run without a shell.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "desktop/launcher.h"

namespace tavrin::desktop {

bool open_in_default_browser(const std::string& url) {
  // Only our own web addresses are ever opened; nothing that could read as an option.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;

  // Everything the children need is prepared before fork: between fork and exec
  // only async-signal-safe calls are allowed in a threaded process.
  std::string prog = "xdg-open";
  std::vector<char*> argv{prog.data(), const_cast<char*>(url.c_str()), nullptr};
  sigset_t none;
  sigemptyset(&none);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (child == 0) {
    // Intermediate child: starts the opener and leaves at once, so the opener
    // is adopted by init and never stays a zombie of ours.
    pid_t grandchild = fork();
    if (grandchild == 0) {
      setsid();  // Ctrl+C in our console is not the browser's business
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        if (devnull != STDIN_FILENO) close(devnull);
      }
      // The launcher blocks and ignores signals for its own use; the opener
      // and the browser it starts get the defaults back.
      signal(SIGPIPE, SIG_DFL);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execvp(argv[0], argv.data());
      int err = errno;
      ssize_t w = write(report[1], &err, sizeof err);
      (void)w;
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  close(report[1]);
  int st = 0;
  while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  bool started = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // The report pipe closes without a word when exec succeeded.
  return started && n == 0;
}

}  // namespace tavrin::desktop
