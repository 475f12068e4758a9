// The snapshot's "bout" member.
#include "engine/bout.h"

#include "engine/card_ops.h"

namespace tavrin {

json bout_json(const MatchState& st, int64_t now_ms) {
  json j = json::object();
  auto& o = j.get_ref<json::object_t&>();
  bout_card_json(o, st, now_ms);
  return j;
}

void bout_card_json(json::object_t& o, const MatchState& st, int64_t now_ms) {
  const CardState& c = st.card;
  o.emplace_back("number", c.number);
  json items = json::array();
  for (const auto& b : c.queue) items.push_back(queued_bout_json(b));
  json import = nullptr;
  if (c.import) {
    json errors = json::array();
    for (const auto& e : c.import->errors) errors.push_back(json{{"row", e.row}, {"column", e.column}, {"error", e.error}});
    import = json{{"ok", c.import->ok}, {"count", c.import->count}, {"errors", std::move(errors)}, {"ts", c.import->ts}};
  }
  o.emplace_back("queue", json{{"items", std::move(items)}, {"pos", c.pos}, {"import", std::move(import)}});
  o.emplace_back("announce", c.announce);
  o.emplace_back("recovery", c.recovery ? c.recovery_view : json(nullptr));
  o.emplace_back("records", c.records);
}

}  // namespace tavrin
