// Idle footprint of a running process (and, with --tree, of its child
// processes too): CPU % of one core over a window, resident memory at its end,
// and context switches per second. Linux reports voluntary_ctxt_switches per
// thread in /proc/<pid>/task/<tid>/status, so the figure is summed over every
// thread present at both ends of the window. CPU time is read at nanosecond
// resolution from each thread's /proc/.../schedstat (the tick-based figure of
// /proc/<pid>/stat, 10 ms a tick, is printed beside it).
//
//   idle_footprint --pid P [--seconds 60] [--tree] [--threads]
// --threads adds one line per thread: its name, CPU µs per second and
// voluntary context switches per second.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<int> numeric_entries(const std::string& dir) {
  std::vector<int> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long v = std::strtol(e->d_name, &end, 10);
      if (end && *end == '\0' && v > 0) out.push_back(static_cast<int>(v));
    }
    ::closedir(d);
  }
  return out;
}

// Fields after the command in /proc/.../stat (field 3 is index 0).
std::vector<std::string> stat_fields(const std::string& path) {
  const std::string all = slurp(path);
  std::vector<std::string> f;
  size_t p = all.rfind(')');
  if (p == std::string::npos) return f;
  std::istringstream in(all.substr(p + 2));
  std::string w;
  while (in >> w) f.push_back(w);
  return f;
}

std::vector<int> process_tree(int root, bool tree) {
  std::vector<int> pids{root};
  if (!tree) return pids;
  std::map<int, int> parent;
  for (int pid : numeric_entries("/proc")) {
    auto f = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    if (f.size() > 1) parent[pid] = std::atoi(f[1].c_str());
  }
  std::set<int> in{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (auto [pid, pp] : parent)
      if (!in.count(pid) && in.count(pp)) {
        in.insert(pid);
        pids.push_back(pid);
        grew = true;
      }
  }
  return pids;
}

struct Sample {
  double cpu_ticks = 0;
  std::map<std::string, std::pair<long, long>> ctx;  // "pid/tid" -> voluntary, involuntary
  std::map<std::string, double> run_ns;                // "pid/tid" -> time on a CPU
  std::map<std::string, std::string> names;            // "pid/tid" -> thread name
  long rss_kb = 0;
  long pss_kb = 0;  // shared library pages divided among the processes mapping them
  int threads = 0;
};

long status_value(const std::string& status, const char* key) {
  size_t p = status.find(key);
  if (p == std::string::npos) return 0;
  return std::strtol(status.c_str() + p + std::char_traits<char>::length(key), nullptr, 10);
}

Sample sample(const std::vector<int>& pids) {
  Sample s;
  for (int pid : pids) {
    const std::string base = "/proc/" + std::to_string(pid);
    auto f = stat_fields(base + "/stat");
    if (f.size() > 13) s.cpu_ticks += std::stod(f[11]) + std::stod(f[12]);
    s.rss_kb += status_value(slurp(base + "/status"), "VmRSS:");
    s.pss_kb += status_value(slurp(base + "/smaps_rollup"), "Pss:");
    for (int tid : numeric_entries(base + "/task")) {
      const std::string st = slurp(base + "/task/" + std::to_string(tid) + "/status");
      s.ctx[std::to_string(pid) + "/" + std::to_string(tid)] = {status_value(st, "voluntary_ctxt_switches:"),
                                                                status_value(st, "nonvoluntary_ctxt_switches:")};
      std::string comm = slurp(base + "/task/" + std::to_string(tid) + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      s.names[std::to_string(pid) + "/" + std::to_string(tid)] = comm;
      s.run_ns[std::to_string(pid) + "/" + std::to_string(tid)] =
          std::strtod(slurp(base + "/task/" + std::to_string(tid) + "/schedstat").c_str(), nullptr);
      ++s.threads;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int pid = 0;
  double seconds = 60;
  bool tree = false, threads = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pid" && i + 1 < argc) pid = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--tree") tree = true;
    else if (a == "--threads") threads = true;
    else {
      std::fprintf(stderr, "usage: idle_footprint --pid P [--seconds 60] [--tree]\n");
      return 2;
    }
  }
  if (pid <= 0 || seconds <= 0 || seconds > 3600) {
    std::fprintf(stderr, "usage: idle_footprint --pid P [--seconds 60] [--tree]\n");
    return 2;
  }
  const std::vector<int> pids = process_tree(pid, tree);
  const auto t0 = std::chrono::steady_clock::now();
  const Sample a = sample(pids);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Sample b = sample(pids);
  const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long vol = 0, invol = 0;
  for (const auto& [k, v] : b.ctx) {
    auto it = a.ctx.find(k);
    if (it == a.ctx.end()) continue;
    vol += v.first - it->second.first;
    invol += v.second - it->second.second;
  }
  double run = 0;
  for (const auto& [k, v] : b.run_ns)
    if (auto it = a.run_ns.find(k); it != a.run_ns.end()) run += v - it->second;
  const double cpu_ns = run / 1e9 / el * 100.0;
  const double cpu = (b.cpu_ticks - a.cpu_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / el * 100.0;
  std::printf("processes=%zu threads=%d seconds=%.1f\n", pids.size(), b.threads, el);
  std::printf("idle cpu_pct=%.3f cpu_pct_ticks=%.3f rss_kb=%ld pss_kb=%ld vcsw_per_s=%.1f ivcsw_per_s=%.1f\n", cpu_ns, cpu, b.rss_kb, b.pss_kb,
              static_cast<double>(vol) / el, static_cast<double>(invol) / el);
  if (threads) {
    for (const auto& [k, v] : b.run_ns) {
      auto it = a.run_ns.find(k);
      if (it == a.run_ns.end()) continue;
      const auto& cb = b.ctx.at(k);
      const auto& ca = a.ctx.at(k);
      std::printf("thread %s %s cpu_us_per_s=%.1f vcsw_per_s=%.1f\n", k.c_str(), b.names.at(k).c_str(),
                  (v - it->second) / 1e3 / el, static_cast<double>(cb.first - ca.first) / el);
    }
  }
  return 0;
}
