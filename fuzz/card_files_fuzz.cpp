// What the card reads from outside: an organiser's CSV (from any client) and
// the queue and recovery files (from the disk, written by anyone). No input
// may crash, overflow or read past its end; whatever reads must write back to
// the same thing.
#include <cstdint>
#include <string_view>

#include "engine/card_ops.h"
#include "engine/state_json.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ImportResult r = parse_queue_csv(bytes);
  if (!r.bouts.empty() && !r.errors.empty()) __builtin_trap();
  for (const auto& b : r.bouts)
    if (!queued_bout_from_json(queued_bout_json(b))) __builtin_trap();
  if (auto j = parse_json(bytes)) {
    CardState card;
    (void)read_queue_file(*j, card);
    if (auto st = state_from_json(*j)) {
      if (!state_from_json(state_to_json(*st))) __builtin_trap();
    }
    MatchState current;
    if (auto m = recovered_state(*j, current, 1'700'000'000'000)) (void)state_to_json(*m);
    (void)recovery_summary(*j);
  }
  return 0;
}
