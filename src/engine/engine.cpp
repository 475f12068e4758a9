// The clock engine inside the Service: locking, the clock, the published
// queues and the outside values of the snapshot around the engine's core.
#include "engine/engine.h"

#include "engine/card_store.h"
#include "engine/values.h"
#include "exports/export_dir.h"
#include "live/ws_registry.h"
#include "relay/relay_client.h"
#include "util/files.h"

namespace tavrin {

namespace {
bool relay_active(const Service& svc) { return svc.tunnel_mgr && svc.tunnel_mgr->status() == RelayStatus::Active; }
}  // namespace

json snapshot(Service& svc) {
  // Values owned by other modules, readable from any thread: read before LOCK
  // so that LOCK is held only while the match state is copied.
  SnapshotInputs in;
  in.export_dir = absolute_normalised(svc.export_dir());
  in.vps_host = svc.VPS_HOST;
  if (svc.tunnel_mgr) {
    in.relay_status = svc.tunnel_mgr->status();
    in.tunnel_url = svc.tunnel_mgr->public_link();
  }
  MutexLock g(svc.LOCK);
  const int64_t now = svc.clock->wall_ms();
  // The connection report takes ws_lock; LOCK before ws_lock is the order.
  in.conn_status = svc.ws->connection_report(svc.clock->steady_s());
  return snapshot(svc.st, now, std::move(in));
}

void ws_broadcast(Service& svc, Payload payload) {
  svc.bcast_q.push(payload);
  // While the relay link is not active its push worker only drops what it
  // takes; not offering the payload spares that thread 30 wake-ups a second.
  if (!svc.settings.idle_when_unobserved || relay_active(svc)) svc.relay_q.push(std::move(payload));
}

bool TickLoop::pass() {
  try {
    bool exporting;
    {
      MutexLock g(svc_.LOCK);
      const int64_t now = svc_.clock->wall_ms();
      const Phase before = svc_.st.phase;
      tick(svc_.st, now);
      exporting = svc_.st.exportEnabled && !svc_.st.exportFormats.empty();
      // card: the record follows the rounds; the recovery file follows a
      // running clock at most once a second and every phase change. Only
      // requests here: the card store writes.
      if (auto record = card_after_tick(svc_.st, now)) svc_.card_store->save_record(std::move(*record));
      const bool moving = phase_deadline(svc_.st).has_value();
      if (svc_.st.phase != before || (moving && sat_sub(now, last_recovery_ts_) >= kRecoveryPeriodMs)) {
        svc_.card_store->save_recovery();
        last_recovery_ts_ = now;
      }
    }
    // Nobody reads what this pass would publish: no page, no relay link, no
    // export. The phase machine has stepped; building and queueing a snapshot
    // for consumers that would only drop it is skipped, so a console left
    // open and unwatched costs next to nothing.
    idle_ = svc_.settings.idle_when_unobserved && !exporting && svc_.ws->page_count() == 0 &&
            svc_.sse_feed.readers() == 0 && !relay_active(svc_);
    if (idle_) {
      prev_data_.reset();  // the first pass with a consumer publishes at once
      return true;
    }
    json snap = snapshot(svc_);
    std::string bytes = compact(snap);
    const double now_s = svc_.clock->steady_s();  // the heartbeat is a duration
    if (!prev_data_ || *prev_data_ != bytes || now_s - last_hb_ts_ >= svc_.settings.heartbeat_s) {
      // The event streams get the same snapshot in their own encoding, once
      // for all of them.
      if (svc_.sse_feed.readers() > 0) svc_.sse_feed.publish(std::make_shared<const std::string>(sse_event(snap)));
      auto payload = std::make_shared<const std::string>(std::move(bytes));
      ws_broadcast(svc_, payload);
      prev_data_ = std::move(payload);
      last_hb_ts_ = now_s;
    }
    const json& formats = snap["exportFormats"];
    if (snap["exportEnabled"].get<bool>() && !formats.empty()) {
      const int64_t sec = snap["seconds"].get<int64_t>();
      if (!last_exp_sec_ || *last_exp_sec_ != sec) {
        last_exp_sec_ = sec;
        svc_.export_q.push(std::make_shared<const json>(std::move(snap)));  // a full queue drops it
      }
    }
    return true;
  } catch (...) {
    return false;  // a failed pass is skipped silently
  }
}

Settings::ms next_pass_delay(Service& svc, bool idle) {
  const Settings::ms period = idle ? svc.settings.idle_tick_period : svc.settings.tick_period;
  std::optional<int64_t> deadline;
  int64_t now;
  {
    MutexLock g(svc.LOCK);
    now = svc.clock->wall_ms();
    deadline = bout_deadline(svc.st);  // the phase's or a side timer's
  }
  if (!deadline) return period;
  const int64_t left = sat_sub(*deadline, now);
  if (left >= period.count()) return period;
  // At least 1 ms: the step at the deadline itself needs the clock to reach it.
  return Settings::ms(left < 1 ? 1 : left);
}

void tick_loop(Service& svc, std::stop_token stop) {
  TickLoop loop(svc);
  while (!stop.stop_requested()) {
    const bool ok = loop.pass();
    Settings::ms delay = svc.settings.tick_period;
    if (ok) {
      try {
        delay = next_pass_delay(svc, loop.idle());
      } catch (...) {
      }
    }
    MutexLock lk(svc.tick_wake_mu);
    svc.tick_wake_cv.wait_for(lk, stop, delay, [&]() REQUIRES(svc.tick_wake_mu) { return svc.tick_wake; });
    svc.tick_wake = false;
  }
}

void apply_action(Service& svc, const json& action, const json& params, const ActionOrigin& from) {
  (void)from;  // read by the actions that depend on their sender
  const std::string* name = action_name(action);
  if (!name) return;
  try {
    json clean = validate_params(params);
    MutexLock g(svc.LOCK);
    const int64_t now = svc.clock->wall_ms();
    const CardBefore before = card_before(svc.st, now);
    ActionOutcome next;
    try {
      next = do_action(svc.st, now, *name, clean);
    } catch (...) {
      card_after_action(svc.st, now, *name, clean, before);
      svc.card_store->save_recovery();
      throw;
    }
    // card: the record logs the action; the files are written by the card store.
    card_after_action(svc.st, now, *name, clean, before);
    if (next.card.record) svc.card_store->save_record(std::move(*next.card.record));
    if (next.card.save_queue) svc.card_store->save_queue(to_indented_text(queue_file_json(svc.st.card)));
    svc.card_store->save_recovery();
    // Under LOCK, as the action's last step: LOCK before PREFS_LOCK.
    if (next.export_dir) set_export_dir(svc, *next.export_dir);  // the result is not reported
  } catch (...) {
    // A failed action keeps what it had changed and is otherwise dropped.
  }
  svc.wake_tick_loop();
}

}  // namespace tavrin
