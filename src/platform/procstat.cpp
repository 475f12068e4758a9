#include "platform/procstat.h"

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "util/files.h"

namespace tavrin {

namespace {

// The fields utime and stime (14 and 15) of /proc/self/stat, in clock ticks.
CpuTime cpu_from_proc_stat() {
  CpuTime r;
  auto text = read_file("/proc/self/stat");
  if (!text) {
    r.error = "/proc/self/stat: " + errno_text(errno);
    return r;
  }
  // The command name (field 2) is in parentheses and may hold spaces.
  size_t close = text->rfind(')');
  if (close == std::string::npos) {
    r.error = "/proc/self/stat: unexpected format";
    return r;
  }
  std::istringstream in(text->substr(close + 1));
  std::string field;
  long long utime = -1, stime = -1;
  // Fields from 3 on: state is field 3, so utime is the 12th after ')'.
  for (int i = 3; i <= 15 && (in >> field); ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  if (utime < 0 || stime < 0 || hz <= 0) {
    r.error = "/proc/self/stat: unexpected format";
    return r;
  }
  r.micros = (utime + stime) * 1000000LL / hz;
  return r;
}

}  // namespace

bool process_metrics_available() { return ::access("/proc/self/statm", R_OK) == 0; }

CpuTime process_cpu_time() {
  // getrusage counts in microseconds; /proc/self/stat only in clock ticks
  // (10 ms), too coarse for a short window, so it is the fallback.
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    CpuTime r;
    r.micros = (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
               ru.ru_stime.tv_usec;
    return r;
  }
  return cpu_from_proc_stat();
}

Resident process_resident_bytes() {
  Resident r;
  auto text = read_file("/proc/self/statm");
  if (!text) {
    r.error = "/proc/self/statm: " + errno_text(errno);
    return r;
  }
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text->c_str(), "%llu %llu", &size, &resident) != 2) {
    r.error = "/proc/self/statm: unexpected format";
    return r;
  }
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) {
    r.error = "page size unknown";
    return r;
  }
  r.bytes = static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
  return r;
}

unsigned usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

std::optional<int64_t> process_peak_rss_kib() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  return static_cast<int64_t>(ru.ru_maxrss);
}

namespace {

// The first decimal number after `key` in `text`, or nullopt.
std::optional<int64_t> number_after(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char* p = text.c_str() + at + key.size();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(p, &end, 10);
  if (end == p || errno != 0) return std::nullopt;
  return v;
}

// Threads of every process that belongs to `uid` (the count the process
// limit applies to).
int64_t threads_of_user(uid_t uid) {
  int64_t n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    if (auto text = read_file(dir + "/status"))
      if (auto t = number_after(*text, "\nThreads:")) n += *t;
  }
  ::closedir(d);
  return n;
}

// The least task headroom (pids.max less pids.current) of the control groups
// this process is in and those above them: the unified hierarchy ("0::path")
// and the pids controller's ("N:pids:path"); nullopt when none has a limit.
std::optional<int64_t> cgroup_headroom() {
  auto self = read_file("/proc/self/cgroup");
  if (!self) return std::nullopt;
  std::optional<int64_t> least;
  std::istringstream lines(*self);
  std::string line;
  while (std::getline(lines, line)) {
    std::string root, path;
    if (line.rfind("0::", 0) == 0) {
      root = "/sys/fs/cgroup";
      path = line.substr(3);
    } else if (size_t at = line.find(":pids:"); at != std::string::npos) {
      root = "/sys/fs/cgroup/pids";
      path = line.substr(at + 6);
    } else {
      continue;
    }
    for (;;) {
      const std::string dir = root + (path == "/" ? std::string() : path);
      auto max = read_file(dir + "/pids.max");
      auto cur = read_file(dir + "/pids.current");
      if (max && cur && max->rfind("max", 0) != 0) {
        char* e1 = nullptr;
        char* e2 = nullptr;
        const long long m = std::strtoll(max->c_str(), &e1, 10), c = std::strtoll(cur->c_str(), &e2, 10);
        const int64_t room = static_cast<int64_t>(m) - static_cast<int64_t>(c);
        if (e1 != max->c_str() && e2 != cur->c_str()) least = std::min(least.value_or(room), room);
      }
      if (path.empty() || path == "/") break;
      const size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return least;
}

}  // namespace

std::optional<int64_t> thread_headroom() {
  std::optional<int64_t> least;
  auto take = [&least](int64_t v) { least = std::min(least.value_or(v), v); };
  // The user's process limit binds every user but root.
  rlimit r{};
  if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    take(static_cast<int64_t>(r.rlim_cur) - threads_of_user(::geteuid()));
  if (auto c = cgroup_headroom()) take(*c);
  // The system's: threads-max against every thread now running
  // (/proc/loadavg's fourth field is running/total).
  if (auto tmax = read_file("/proc/sys/kernel/threads-max")) {
    if (auto load = read_file("/proc/loadavg")) {
      size_t slash = load->find('/');
      if (slash != std::string::npos) {
        long long total = std::strtoll(load->c_str() + slash + 1, nullptr, 10);
        long long m = std::strtoll(tmax->c_str(), nullptr, 10);
        if (m > 0 && total > 0) take(m - total);
      }
    }
  }
  if (least && *least < 0) least = 0;
  return least;
}

}  // namespace tavrin
