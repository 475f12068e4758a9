#include "platform/opener.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tavrin {

const char* file_manager_program() {
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

namespace {

// Full path of `prog` along PATH, resolved before forking so the child only
// makes async-signal-safe calls.
std::string find_program(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return prog;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string full = end > start ? dirs.substr(start, end - start) : std::string(".");
    full.append(1, '/').append(prog);
    if (::access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

}  // namespace

bool open_in_file_manager(const std::string& absolute_dir) {
  const std::string prog = find_program(file_manager_program());
  if (prog.empty()) return false;
  std::string arg0 = file_manager_program();
  std::vector<char*> argv{arg0.data(), const_cast<char*>(absolute_dir.c_str()), nullptr};
  // The grandchild tells the parent through this pipe whether exec worked:
  // the pipe closes on a successful exec (O_CLOEXEC) or carries errno.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;

  // Double fork: the intermediate child exits at once and is reaped here; the
  // opener is adopted by init, which reaps it, so no zombie stays behind and
  // nothing waits for the file manager.
  pid_t mid = ::fork();
  if (mid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  if (mid == 0) {
    ::setsid();
    pid_t opener = ::fork();
    if (opener < 0) {
      int e = errno;
      (void)!::write(p[1], &e, sizeof e);
      ::_exit(1);
    }
    if (opener == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execve(prog.c_str(), argv.data(), environ);
      int e = errno;
      (void)!::write(p[1], &e, sizeof e);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  do n = ::read(p[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(p[0]);
  return n == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tavrin
