// The clock engine inside the Service: locking, the clock, the published
// queues and the outside values of the snapshot around the engine's core.
#include "engine/engine.h"

#include "engine/card_store.h"
#include "engine/judging.h"
#include "engine/roles.h"
#include "engine/values.h"
#include "exports/export_dir.h"
#include "http/prefs.h"
#include "live/ws_registry.h"
#include "relay/relay_client.h"
#include "util/files.h"

namespace tavrin {

void note_prefs_save(Service& svc, const json& folder_result) {
  auto it = folder_result.find(kSaveErrorKey);
  const bool ok = folder_result.value("ok", false);
  if (!ok) return;  // the folder was refused; the preferences were not written
  svc.card_store->note_prefs(it != folder_result.end() && it->is_string() ? it->get<std::string>() : std::string());
}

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
  svc.bcast_q.push(Publication(payload));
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
    // Who reads what this pass would publish. Nobody (no page, no stream, no
    // relay link, no export, no show integration): the phase machine has stepped; building and
    // queueing a snapshot for consumers that would only drop it is skipped, so
    // a console left open and unwatched costs next to nothing. Only
    // changes-feed readers: the pass publishes what the changes feed needs,
    // and the loop sleeps until that feed may need the next one.
    const bool watch_all = !svc_.settings.idle_when_unobserved;
    const size_t pages = svc_.ws->page_count(), changes_pages = svc_.ws->changes_page_count();
    const bool relay = relay_active(svc_);
    // An export keeps the default feed as it was before any reader came.
    const bool default_readers = watch_all || exporting || pages > changes_pages || svc_.sse_feed.readers() > 0;
    // The show integrations (OBS, vMix, automations) need what the changes feed
    // carries: every shown second and every other change.
    const bool changes_readers = watch_all || changes_pages > 0 || svc_.sse_changes_feed.readers() > 0 || relay ||
                                 svc_.show_feed.wanted();
    idle_ = !default_readers && !changes_readers;
    slow_ = !default_readers && changes_readers;
    // A feed without readers forgets what it sent, so its first pass with a
    // reader publishes at once.
    if (!default_readers) prev_data_.reset();
    if (!changes_readers) changes_.reset();
    if (idle_) return true;
    json snap = snapshot(svc_);
    std::string bytes = compact(snap);
    const double now_s = svc_.clock->steady_s();  // the heartbeat is a duration
    const double hb = svc_.settings.heartbeat_s;
    const bool default_due = default_readers && (!prev_data_ || *prev_data_ != bytes || now_s - last_hb_ts_ >= hb);
    const bool changes_due = changes_readers && changes_.offer(snap, now_s, hb);
    if (default_due || changes_due) {
      auto payload = std::make_shared<const std::string>(std::move(bytes));
      // The event streams get the same snapshot in their own encoding, once
      // for all of them and for both feeds.
      std::shared_ptr<const std::string> event;
      auto sse = [&] {
        if (!event) event = std::make_shared<const std::string>(sse_event(snap));
        return event;
      };
      if (default_due) {
        if (svc_.sse_feed.readers() > 0) svc_.sse_feed.publish(sse());
        prev_data_ = payload;
        last_hb_ts_ = now_s;
      }
      if (changes_due) {
        ++changes_seq_;
        if (svc_.sse_changes_feed.readers() > 0) svc_.sse_changes_feed.publish(sse());
        // The relay link takes the changes feed: what the remote windows
        // need, at a small share of the uplink.
        if (watch_all || relay) svc_.relay_q.push(payload);
      }
      if (default_due || watch_all || pages > 0) {
        Publication pub(std::move(payload));
        pub.snapshot = true;
        pub.default_feed = default_due;
        pub.changes_seq = changes_seq_;
        svc_.bcast_q.push(std::move(pub));
      }
    }
    if (slow_) {
      // The next pass: when a shown second or the undo offer changes, or the
      // heartbeat is due, whichever comes first (deadlines and actions wake
      // the loop as well).
      double wait_s = hb;
      if (auto last = changes_.last_sent_s()) wait_s = *last + hb - now_s;
      int64_t wait = static_cast<int64_t>(wait_s * 1000.0 + 0.999);
      if (auto next = feed_next_change_ms(snap)) wait = std::min(wait, *next);
      changes_wait_ = Settings::ms(std::max<int64_t>(1, wait));
    }
    auto shared = std::make_shared<const json>(std::move(snap));
    svc_.show_feed.publish(shared);  // the show integrations take the newest
    const json& formats = (*shared)["exportFormats"];
    if ((*shared)["exportEnabled"].get<bool>() && !formats.empty()) {
      const int64_t sec = (*shared)["seconds"].get<int64_t>();
      if (!last_exp_sec_ || *last_exp_sec_ != sec) {
        last_exp_sec_ = sec;
        svc_.export_q.push(std::move(shared));  // a full queue drops it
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
        delay = next_pass_delay(svc, loop.idle() || loop.slow());
        if (loop.slow()) delay = std::min(delay, loop.changes_wait());
      } catch (...) {
      }
    }
    MutexLock lk(svc.tick_wake_mu);
    svc.tick_wake_cv.wait_for(lk, stop, delay, [&]() REQUIRES(svc.tick_wake_mu) { return svc.tick_wake; });
    svc.tick_wake = false;
  }
}

bool action_permitted(Service& svc, const ActionOrigin& from, const std::string& name) {
  if (!role_may(from.role, name)) return false;
  if (from.named.empty()) return true;
  if (!svc.devices) return false;
  std::optional<Device> d = svc.devices->find(from.named);
  return d && d->role == from.role;
}

ActionOrigin relay_sender(Service& svc, const json& message) {
  ActionOrigin from{ActionOrigin::Road::Relay, "relay"};
  if (!message.is_object()) return from;
  if (auto k = message.find("relayKey"); k != message.end()) {
    std::optional<Device> d =
        k->is_string() && svc.devices ? svc.devices->authenticate_digest(k->get<std::string>()) : std::nullopt;
    from.role = d ? d->role : DeviceRole::Viewer;
    from.named = d ? d->id : std::string("?");
  }
  return from;
}

void refresh_judges(Service& svc) {
  std::vector<JudgeRef> panel;
  if (svc.devices)
    for (const Device& d : svc.devices->list())
      if (d.role == DeviceRole::Judge && panel.size() < kJudgesMax) panel.push_back(JudgeRef{d.id, d.name});
  MutexLock g(svc.LOCK);
  svc.st.judging.panel = std::move(panel);
  svc.wake_tick_loop();
}

namespace {
const char* road_text(ActionOrigin::Road road) {
  switch (road) {
    case ActionOrigin::Road::Relay: return "relay";
    case ActionOrigin::Road::Lan: return "lan";
    case ActionOrigin::Road::Local: return "local";
    case ActionOrigin::Road::Internal: return "internal";
    case ActionOrigin::Road::Control: return "control";
  }
  return "lan";
}
}  // namespace

void apply_action(Service& svc, const json& action, const json& params, const ActionOrigin& from) {
  const std::string* name = action_name(action);
  if (!name) return;
  try {
    if (!action_permitted(svc, from, *name)) {
      MutexLock g(svc.LOCK);
      svc.st.refused = Refusal{*name, "role", road_text(from.road), svc.clock->wall_ms()};
      svc.wake_tick_loop();
      return;
    }
    json clean = validate_params(params);
    MutexLock g(svc.LOCK);
    const int64_t now = svc.clock->wall_ms();
    const CardBefore before = card_before(svc.st, now);
    ActionOutcome next;
    try {
      next = do_action(svc.st, now, *name, clean, from.device, from.role == DeviceRole::Judge ? from.named : std::string());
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
    // The export switch and formats outlive a restart, like the folder.
    if (*name == "export" || *name == "exportConfig") {
      MutexLock p(svc.PREFS_LOCK);  // LOCK before PREFS_LOCK
      if (svc.PREFS["exportEnabled"] != svc.st.exportEnabled || svc.PREFS["exportFormats"] != svc.st.exportFormats) {
        svc.PREFS["exportEnabled"] = svc.st.exportEnabled;
        svc.PREFS["exportFormats"] = svc.st.exportFormats;
        svc.card_store->save_prefs();
      }
    }
    // Under LOCK, as the action's last step: LOCK before PREFS_LOCK. A path on
    // this machine's disk is the operator's: from a LAN device or the relay
    // the folder stays, the rest of the action holds, and every page is told.
    if (next.export_dir) {
      if (from.operator_machine()) {
        note_prefs_save(svc, set_export_dir(svc, *next.export_dir));  // not reported to the sender
      } else {
        svc.st.refused = Refusal{*name, "exportDir", from.road == ActionOrigin::Road::Relay     ? "relay"
                                                     : from.road == ActionOrigin::Road::Control ? "control"
                                                                                                 : "lan",
                                 now};
      }
    }
  } catch (...) {
    // A failed action keeps what it had changed and is otherwise dropped.
  }
  svc.wake_tick_loop();
}

}  // namespace tavrin
