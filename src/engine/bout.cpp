// The snapshot's `bout` member, joined from each part of the bout.
#include "engine/bout.h"

#include "engine/ring.h"

namespace tavrin {

json bout_json(const MatchState& st, int64_t now_ms) {
  json bout = json::object();
  auto& o = bout.get_ref<json::object_t&>();
  bout_ring_json(st, now_ms, o);
  return bout;
}

}  // namespace tavrin
