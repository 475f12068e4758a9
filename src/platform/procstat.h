// Process metrics of the own process: processor time used so far and the
// resident memory size, for the load figures the operator page shows. The
// Linux back end reads getrusage and /proc/self; another platform replaces
// procstat.cpp. Errors come back as text. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// True when the current resident size can be read at all (on Linux: when
// /proc/self/statm is readable).
bool process_metrics_available();

// Processor time (user plus system, all threads) used by this process so far,
// in microseconds; or an error text.
struct CpuTime {
  std::optional<int64_t> micros;
  std::string error;
};
CpuTime process_cpu_time();

// Current resident size in bytes; or an error text.
struct Resident {
  std::optional<uint64_t> bytes;
  std::string error;
};
Resident process_resident_bytes();

// Processors this process may run on (at least 1).
unsigned usable_cpu_count();

// Peak resident size as the resource-usage query reports it, in KiB.
std::optional<int64_t> process_peak_rss_kib();

// How many more threads this process may start before a limit of the system
// refuses one: the least headroom of the user's process limit (the user's
// threads counted), the control group's task limit and the system's thread
// limit, each as it stands now. nullopt where no limit is known (Windows,
// where threads are bounded by memory only, or an unlimited system).
std::optional<int64_t> thread_headroom();

}  // namespace tavrin
