// The card's actions: setQueue, importQueue, nextBout, newBout, announce,
// recoveryAccept and recoveryDecline, applied to a MatchState (the caller
// holds its lock).
#include "engine/card_ops.h"
#include "engine/judging.h"
#include "engine/values.h"

namespace tavrin {

bool is_card_action(const std::string& a) {
  return a == "setQueue" || a == "importQueue" || a == "nextBout" || a == "newBout" || a == "announce" ||
         a == "recoveryAccept" || a == "recoveryDecline";
}

namespace {

const json* find(const json& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

void action_set_queue(MatchState& st, const json& params, CardOutcome& out) {
  const json* items = find(params, "items");
  if (!items) return;
  auto bouts = bouts_from_json(*items);
  if (!bouts) return;  // nothing half-read replaces the queue
  int64_t pos = 0;
  if (const json* p = find(params, "pos")) {
    auto v = to_int(*p);
    if (!v || *v < 0 || *v > static_cast<int64_t>(bouts->size())) return;
    pos = *v;
  }
  st.card.queue = std::move(*bouts);
  st.card.pos = pos;
  out.save_queue = true;
}

void action_import(MatchState& st, int64_t now, const json& params, CardOutcome& out) {
  const json* csv = find(params, "csv");
  if (!csv || !csv->is_string()) return;
  ImportResult r = parse_queue_csv(csv->get_ref<const std::string&>());
  ImportReport report;
  report.ts = now;
  report.ok = r.errors.empty();
  report.errors = std::move(r.errors);
  report.converted = std::move(r.converted);
  if (report.ok) {
    report.count = static_cast<int64_t>(r.bouts.size());
    st.card.queue = std::move(r.bouts);
    st.card.pos = 0;
    out.save_queue = true;
  }
  st.card.import = std::move(report);
}

void action_next_bout(MatchState& st, int64_t now, CardOutcome& out) {
  if (st.card.pos < 0 || st.card.pos >= static_cast<int64_t>(st.card.queue.size())) return;
  const QueuedBout b = st.card.queue[static_cast<size_t>(st.card.pos)];
  begin_new_bout(st, now, out, true);
  st.coinA = Corner{b.nameA, b.colorA};
  st.coinB = Corner{b.nameB, b.colorB};
  st.coinsTs = now;
  st.totalRounds = b.rounds;
  st.roundDuration = b.roundSeconds;
  st.restDuration = b.restSeconds;
  if (!b.rules.empty()) st.judging.system = b.rules;
  st.totalTime = st.roundDuration;
  st.card.pos += 1;
  st.card.loaded = true;
  out.save_queue = true;
}

// A new bout without the queue: the same corners and format, the counters
// at 0.
void action_new_bout(MatchState& st, int64_t now, CardOutcome& out) {
  begin_new_bout(st, now, out, true);
  for (Corner* c : {&st.coinA, &st.coinB}) c->pts = c->warn = c->pen = 0;
  st.coinsTs = now;
  st.card.loaded = false;
}

}  // namespace

void do_card_action(MatchState& st, int64_t now, const std::string& action, const json& params, CardOutcome& out) {
  if (action == "setQueue") action_set_queue(st, params, out);
  else if (action == "importQueue") action_import(st, now, params, out);
  else if (action == "nextBout") action_next_bout(st, now, out);
  else if (action == "newBout") action_new_bout(st, now, out);
  else if (action == "announce") {
    if (const json* on = find(params, "on"); on && on->is_boolean()) st.card.announce = on->get<bool>();
  } else if (action == "recoveryAccept") {
    if (!st.card.recovery) return;
    auto restored = recovered_state(*st.card.recovery, st, now);
    if (!restored) return;
    st = std::move(*restored);
  } else if (action == "recoveryDecline") {
    st.card.recovery.reset();
  }
}

}  // namespace tavrin
