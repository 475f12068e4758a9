// Action messages from any client: parse, apply, step and snapshot. No input
// may crash, overflow or leave the snapshot unbuildable. Each input is one
// clock choice plus a JSON text holding one message or an array of messages.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/service_assembly.h"
#include "match/engine.h"
#include "platform/clock.h"
#include "server/service.h"

using namespace tavrin;

namespace {

struct Harness {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Service> svc;
  Harness() {
    std::string dir = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
    if (!::mkdtemp(dir.data())) abort();
    ServiceOptions o;
    o.paths.BASE = o.paths.RUNDIR = o.paths.DATADIR = dir;
    o.port = 0;
    o.clock = clock;
    svc = make_service(std::move(o));
  }
};

Harness& harness() {
  static Harness* h = new Harness();  // lives for the whole run
  return *h;
}

void apply_one(Service& svc, json msg) {
  // The folder change touches the disk: keep the fuzzer out of the file system.
  if (msg.is_object()) msg.erase("exportDir");
  apply_action(svc, msg.is_object() && msg.contains("action") ? msg["action"] : json(""), msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Harness& h = harness();
  Service& svc = *h.svc;
  static constexpr int64_t kClocks[] = {1'700'000'000'000, 0, -1'000'000, INT64_MAX - 5000, INT64_MIN + 5000,
                                        INT64_MAX};
  h.clock->set_ms(kClocks[data[0] % (sizeof kClocks / sizeof kClocks[0])]);
  auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!parsed) return 0;
  svc.match->with_state([&](MatchState& st) {
    st = MatchState{};
  });
  TickLoop loop(svc);
  auto run = [&](const json& m) {
    apply_one(svc, m);
    h.clock->advance_ms(0);
    loop.pass();
    (void)compact(snapshot(svc));
  };
  if (parsed->is_array()) {
    for (const auto& m : *parsed) run(m);
  } else {
    run(*parsed);
  }
  while (svc.feed.bcast_q.try_pop()) {
  }
  while (svc.feed.relay_q.try_pop()) {
  }
  while (svc.feed.export_q.try_pop()) {
  }
  return 0;
}
