// Building a snapshot and its compact encoding: what the tick loop does about
// 30 times a second; and its compression for the windows that take it. A match late in the evening carries 10 history entries.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "app/service_assembly.h"
#include "match/engine.h"
#include "platform/clock.h"
#include "server/service.h"
#include "ws/ws_deflate.h"

namespace {

struct BenchService {
  std::string dir;
  std::unique_ptr<tavrin::Service> svc;

  BenchService() {
    dir = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp");
    tavrin::ServiceOptions o;
    o.paths.BASE = dir;
    o.paths.RUNDIR = o.paths.DATADIR = dir;
    o.port = 0;
    o.clock = tavrin::system_clock();
    svc = tavrin::make_service(std::move(o));
    svc->match->with_state([&](tavrin::MatchState& st) {
      for (int i = 1; i <= 5; ++i) {
        st.history.push_back({"Round " + std::to_string(i), "05:00", "combat"});
        st.history.push_back({"Repos", "01:00", "rest"});
      }
      st.exportEnabled = true;
      st.exportFormats = {"txt", "csv"};
      st.coinA.name = "Coin Rouge \xC3\xA9";
      tavrin::start_round(st, svc->clock->wall_ms());
    });
  }
  ~BenchService() {
    svc->stop();
    svc.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_SnapshotBuildAndCompactEncode(benchmark::State& state) {
  BenchService b;
  size_t bytes = 0;
  for (auto _ : state) {
    tavrin::json snap = tavrin::snapshot(*b.svc);
    std::string text = tavrin::compact(snap);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotBuildAndCompactEncode);

// The one compression per published snapshot for every window that agreed to
// compressed messages (the broadcast worker's cost on top of the encoding).
void BM_SnapshotCompressedOnce(benchmark::State& state) {
  BenchService b;
  const std::string text = tavrin::compact(tavrin::snapshot(*b.svc));
  size_t out = 0;
  for (auto _ : state) {
    std::string z = tavrin::pmd_deflate(text);
    out = z.size();
    benchmark::DoNotOptimize(z.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["compressed"] = static_cast<double>(out);
}
BENCHMARK(BM_SnapshotCompressedOnce);

void BM_TickLoopPass(benchmark::State& state) {
  BenchService b;
  tavrin::TickLoop loop(*b.svc);
  for (auto _ : state) {
    loop.pass();
    while (b.svc->feed.bcast_q.try_pop()) {
    }
    while (b.svc->feed.relay_q.try_pop()) {
    }
    while (b.svc->feed.export_q.try_pop()) {
    }
  }
}
BENCHMARK(BM_TickLoopPass);

}  // namespace
