// The snapshot's `bout` member, joined from each part of the bout.
#include "engine/bout.h"

#include "engine/card_ops.h"
#include "engine/judging.h"
#include "engine/ring.h"
#include "engine/values.h"

namespace tavrin {

// Renders a MatchState as one JSON object by having the ring's part and then the card's part
// append to the same member list, so the call order here is the output order. The state is only
// read; the time passed in decides, among other things, whether a refusal still shows. Appending
// checks no keys, so a name added by both parts would appear twice.
json bout_json(const MatchState& st, int64_t now_ms) {
  json j = json::object();
  auto& o = j.get_ref<json::object_t&>();
  bout_ring_json(st, now_ms, o);
  bout_card_json(o, st, now_ms);
  return j;
}

void bout_card_json(json::object_t& o, const MatchState& st, int64_t now_ms) {
  // Built about 30 times a second: members appended in order, without the
  // duplicate-key scan of operator[] or an initializer list's copies.
  const CardState& c = st.card;
  o.emplace_back("number", c.number);
  json queue = json::object();
  auto& q = queue.get_ref<json::object_t&>();
  json items = json::array();
  if (!c.queue.empty()) {
    auto& a = items.get_ref<json::array_t&>();
    a.reserve(c.queue.size());
    for (const auto& b : c.queue) a.push_back(queued_bout_json(b));
  }
  q.emplace_back("items", std::move(items));
  // Index of the next bout to load; it equals the length of items once the last one is loaded.
  q.emplace_back("pos", c.pos);
  q.emplace_back("loaded", c.loaded);
  json import = nullptr;
  if (c.import) {
    json errors = json::array();
    for (const auto& e : c.import->errors) errors.push_back(json{{"row", e.row}, {"column", e.column}, {"error", e.error}});
    import = json{{"ok", c.import->ok},
                  {"count", c.import->count},
                  {"errors", std::move(errors)},
                  {"ts", c.import->ts},
                  {"converted", c.import->converted.empty() ? json(nullptr) : json(c.import->converted)}};
  }
  q.emplace_back("import", std::move(import));
  o.emplace_back("queue", std::move(queue));
  o.emplace_back("announce", c.announce);
  // The test is on the offer itself because declining resets recovery but leaves recovery_view
  // filled.
  o.emplace_back("recovery", c.recovery ? c.recovery_view : json(nullptr));
  json records = json::array();
  if (!c.records.empty()) records = c.records;
  o.emplace_back("records", std::move(records));
  json unsaved = json::array();
  for (const auto& u : c.unsaved) unsaved.push_back(json{{"what", u.what}, {"name", u.name}, {"error", u.error}});
  o.emplace_back("unsaved", std::move(unsaved));
  json refused = nullptr;
  // A refusal stamped later than now, as after the clock is set back, stays hidden. The upper
  // bound is exclusive: at expiresTs itself the member is already null.
  if (st.refused && now_ms >= st.refused->ts && sat_sub(now_ms, st.refused->ts) < REFUSAL_SHOWN_MS) {
    const Refusal& r = *st.refused;
    refused = json{{"action", r.action}, {"param", r.param}, {"road", r.road}, {"ts", r.ts},
                   {"expiresTs", sat_add(r.ts, REFUSAL_SHOWN_MS)}};
  }
  o.emplace_back("refused", std::move(refused));
  o.emplace_back("judging", judging_json(st));
  o.emplace_back("knockdowns", knockdowns_json(st));
}

}  // namespace tavrin
