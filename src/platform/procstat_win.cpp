// Windows back end of the process metrics: GetProcessTimes for processor
// time, GetProcessMemoryInfo for the working set (the resident size).
#include <windows.h>
#include <psapi.h>

#include <bit>

#include "platform/procstat.h"
#include "platform/win_text.h"

namespace tavrin {

namespace {

int64_t micros_of(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<int64_t>(u.QuadPart / 10);  // 100 ns units
}

bool memory_counters(PROCESS_MEMORY_COUNTERS& pmc) {
  pmc = PROCESS_MEMORY_COUNTERS{};
  pmc.cb = sizeof pmc;
  return GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc) != FALSE;
}

}  // namespace

bool process_metrics_available() {
  PROCESS_MEMORY_COUNTERS pmc;
  return memory_counters(pmc);
}

CpuTime process_cpu_time() {
  CpuTime r;
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    r.error = "GetProcessTimes: " + win_error_text(GetLastError());
    return r;
  }
  r.micros = micros_of(kernel) + micros_of(user);
  return r;
}

Resident process_resident_bytes() {
  Resident r;
  PROCESS_MEMORY_COUNTERS pmc;
  if (!memory_counters(pmc)) {
    r.error = "GetProcessMemoryInfo: " + win_error_text(GetLastError());
    return r;
  }
  r.bytes = static_cast<uint64_t>(pmc.WorkingSetSize);
  return r;
}

unsigned usable_cpu_count() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

std::optional<int64_t> process_peak_rss_kib() {
  PROCESS_MEMORY_COUNTERS pmc;
  if (!memory_counters(pmc)) return std::nullopt;
  return static_cast<int64_t>(pmc.PeakWorkingSetSize / 1024);
}

// Windows has no count limit on a process's threads: they are bounded by
// the memory their stacks reserve, which the caller's own total bounds.
std::optional<int64_t> thread_headroom() { return std::nullopt; }

}  // namespace tavrin
