#include "platform/procstat.h"

#include <sched.h>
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

}  // namespace tavrin
