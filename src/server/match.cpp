// The match: the state's work under LOCK, and what is left for after it.
#include "server/match.h"

#include "engine/actions.h"
#include "engine/card_ops.h"
#include "engine/graphics.h"
#include "engine/phase.h"
#include "engine/ring.h"
#include "engine/values.h"

namespace tavrin {

Match::Match(std::shared_ptr<Clock> clock, CardRequests& store) : clock_(std::move(clock)), store_(store) {}

void Match::apply(const std::string& name, const json& clean, const ActionOrigin& from,
                  const std::function<void(const AfterAction&)>& after) {
  MutexLock order(order_mu_);
  AfterAction left;
  left.name = name;
  {
    MutexLock g(LOCK);
    const int64_t now = clock_->wall_ms();
    // The broadcast graphics are no part of the bout: no record, no undo. They
    // outlive a restart in the preferences.
    if (name == "graphics") {
      if (apply_graphics(st.graphics, clean)) left.graphics_prefs = graphics_json(st.graphics);
    } else {
      apply_bout_action(name, clean, from, now, left);
    }
  }
  after(left);
}

void Match::apply_bout_action(const std::string& name, const json& clean, const ActionOrigin& from, int64_t now,
                              AfterAction& left) {
  const CardBefore before = card_before(st, now);
  ActionOutcome next;
  try {
    next = do_action(st, now, name, clean, from.device, from.role == DeviceRole::Judge ? from.named : std::string());
  } catch (...) {
    card_after_action(st, now, name, clean, before);
    store_.save_recovery();
    throw;
  }
  // card: the record logs the action; the files are written by the card store.
  card_after_action(st, now, name, clean, before);
  if (next.card.record) store_.save_record(std::move(*next.card.record));
  if (next.card.save_queue) store_.save_queue(to_indented_text(queue_file_json(st.card)));
  store_.save_recovery();
  // The export switch and formats outlive a restart, like the folder.
  if (name == "export" || name == "exportConfig") left.export_prefs.emplace(st.exportEnabled, st.exportFormats);
  // A path on this machine's disk is the operator's: from a LAN device or
  // the relay the folder stays, the rest of the action holds, and every page
  // is told.
  if (next.export_dir) {
    if (from.operator_machine()) {
      left.export_dir = std::move(next.export_dir);
    } else {
      st.refused = Refusal{name, "exportDir",
                           from.road == ActionOrigin::Road::Relay     ? "relay"
                           : from.road == ActionOrigin::Road::Control ? "control"
                                                                      : "lan",
                           now};
    }
  }
}

bool Match::step(int64_t& last_recovery_ts) {
  MutexLock g(LOCK);
  const int64_t now = clock_->wall_ms();
  const Phase before = st.phase;
  tick(st, now);
  const bool exporting = st.exportEnabled && !st.exportFormats.empty();
  // card: the record follows the rounds; the recovery file follows a running
  // clock at most once a second and every phase change. Only requests here:
  // the card store writes.
  if (auto record = card_after_tick(st, now)) store_.save_record(std::move(*record));
  const bool moving = phase_deadline(st).has_value();
  if (st.phase != before || (moving && sat_sub(now, last_recovery_ts) >= kRecoveryPeriodMs)) {
    store_.save_recovery();
    last_recovery_ts = now;
  }
  return exporting;
}

std::pair<int64_t, std::optional<int64_t>> Match::next_deadline() const {
  MutexLock g(LOCK);
  return {clock_->wall_ms(), bout_deadline(st)};  // the phase's or a side timer's
}

json Match::snapshot(SnapshotInputs in, const std::function<json()>& connection_report) const {
  MutexLock g(LOCK);
  const int64_t now = clock_->wall_ms();
  in.conn_status = connection_report();
  return tavrin::snapshot(st, now, std::move(in));
}

}  // namespace tavrin
