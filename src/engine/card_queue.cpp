// The queue's JSON form, as the queue file and the setQueue action carry it.
#include "engine/card_ops.h"
#include "engine/judging.h"
#include "engine/values.h"
#include "util/safe_text.h"
#include "util/text.h"

namespace tavrin {

// The seven members besides rules are written even when a colour is empty, because
// queued_bout_from_json refuses a bout that lacks a name or a number.
json queued_bout_json(const QueuedBout& b) {
  json j = json{{"nameA", b.nameA},   {"colorA", b.colorA}, {"nameB", b.nameB},
                {"colorB", b.colorB}, {"rounds", b.rounds}, {"roundSeconds", b.roundSeconds},
                {"restSeconds", b.restSeconds}};
  if (!b.rules.empty()) j["rules"] = b.rules;  // only where set: a bout without one reads as before
  return j;
}

std::optional<QueuedBout> queued_bout_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  QueuedBout b;
  // Returns whether the member is acceptable, not whether it was set: a colour that is absent or
  // blank passes and leaves the default of QueuedBout in place.
  auto text = [&](const char* key, std::string& into, bool allow_empty) {
    auto it = j.find(key);
    if (it == j.end()) return allow_empty;  // colours may be left out
    if (!card_text_ok(*it, allow_empty)) return false;
    // card_text_ok measured the text as it came, so the 64 code points include control characters
    // and outer blanks dropped here. Stripping can leave a name empty, hence the second test for
    // that below.
    const std::string kept = strip_controls(it->get_ref<const std::string&>());
    std::string v(trim_blanks(kept));
    if (!allow_empty && v.empty()) return false;
    if (allow_empty && !v.empty() && !is_css_color(v)) return false;  // the colours: CSS colour values only
    if (!v.empty()) into = std::move(v);
    return true;
  };
  auto number = [&](const char* key, int64_t& into, int64_t lo, int64_t hi) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    auto n = to_int(*it);
    if (!n || *n < lo || *n > hi) return false;
    into = *n;
    return true;
  };
  if (!text("nameA", b.nameA, false) || !text("colorA", b.colorA, true) || !text("nameB", b.nameB, false) ||
      !text("colorB", b.colorB, true) || !number("rounds", b.rounds, 1, kRoundsMax) ||
      !number("roundSeconds", b.roundSeconds, kRoundMin, kRoundMax) ||
      !number("restSeconds", b.restSeconds, 0, kRestMax))
    return std::nullopt;
  // Unlike the CSV import, which ignores case, the match is exact.
  if (auto it = j.find("rules"); it != j.end()) {
    if (!it->is_string() || (*it != RULES_POINTS && *it != RULES_TEN_POINT_MUST)) return std::nullopt;
    b.rules = it->get<std::string>();
  }
  return b;
}

std::optional<std::vector<QueuedBout>> bouts_from_json(const json& items) {
  // An empty array is a valid queue and gives an empty vector, not nullopt.
  if (!items.is_array() || items.size() > kQueueMax) return std::nullopt;
  std::vector<QueuedBout> out;
  for (const auto& it : items) {
    auto b = queued_bout_from_json(it);
    if (!b) return std::nullopt;
    out.push_back(std::move(*b));
  }
  return out;
}

json queue_file_json(const CardState& card) {
  json items = json::array();
  for (const auto& b : card.queue) items.push_back(queued_bout_json(b));
  return json{{"items", std::move(items)}, {"pos", card.pos}};
}

// The card is assigned only after both members have passed, so a false return leaves its queue and
// position as they were.
bool read_queue_file(const json& j, CardState& card) {
  if (!j.is_object()) return false;
  auto items = j.find("items");
  auto pos = j.find("pos");
  if (items == j.end() || pos == j.end() || !pos->is_number_integer()) return false;
  auto bouts = bouts_from_json(*items);
  const int64_t p = pos->get<int64_t>();
  // The position may equal the number of bouts: with 3 items, 0 to 3 are accepted and 4 is
  // refused. An empty queue therefore takes only 0.
  if (!bouts || p < 0 || p > static_cast<int64_t>(bouts->size())) return false;
  card.queue = std::move(*bouts);
  card.pos = p;
  return true;
}

}  // namespace tavrin
