// The clock engine inside the Service: locking, the clock, the published
// queues and the outside values of the snapshot around the engine's core.
#include "match/engine.h"

#include "engine/judging.h"
#include "engine/roles.h"
#include "engine/values.h"
#include "exports/export_dir.h"
#include "match/card_store.h"
#include "prefs/prefs.h"
#include "relay/relay_client.h"
#include "util/files.h"
#include "ws/ws_registry.h"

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
  // The connection report takes ws_lock; LOCK before ws_lock is the order.
  return svc.match->snapshot(std::move(in), [&] { return svc.ws->connection_report(svc.clock->steady_s()); });
}

void ws_broadcast(Service& svc, Publication pub, bool pages, bool relay) {
  if (relay) svc.feed.relay_q.push(pub.bytes);
  if (pages) svc.feed.bcast_q.push(std::move(pub));
}

void ws_broadcast(Service& svc, Payload payload) {
  // While the relay link is not active its push worker only drops what it
  // takes; not offering the payload spares that thread 30 wake-ups a second.
  const bool relay = !svc.settings.idle_when_unobserved || relay_active(svc);
  ws_broadcast(svc, Publication(std::move(payload)), true, relay);
}

bool TickLoop::pass() {
  try {
    const bool exporting = svc_.match->step(last_recovery_ts_);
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
    const bool default_readers = watch_all || exporting || pages > changes_pages || svc_.feed.event_readers(false) > 0;
    // The show integrations (OBS, vMix, automations) need what the changes feed
    // carries: every shown second and every other change.
    const bool changes_readers = watch_all || changes_pages > 0 || svc_.feed.event_readers(true) > 0 || relay ||
                                 svc_.feed.show_feed.wanted();
    idle_ = !default_readers && !changes_readers;
    slow_ = !default_readers && changes_readers;
    on_time_ = changes_readers && !watch_all && pages == changes_pages && svc_.feed.event_readers(false) == 0;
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
        if (svc_.feed.event_readers(false) > 0) svc_.feed.events(false).publish(sse());
        prev_data_ = payload;
        last_hb_ts_ = now_s;
      }
      if (changes_due) {
        ++changes_seq_;
        if (svc_.feed.event_readers(true) > 0) svc_.feed.events(true).publish(sse());
      }
      // The relay link takes the changes feed: what the remote windows need,
      // at a small share of the uplink.
      Publication pub(std::move(payload));
      pub.snapshot = true;
      pub.default_feed = default_due;
      pub.changes_seq = changes_seq_;
      ws_broadcast(svc_, std::move(pub), default_due || watch_all || pages > 0, changes_due && (watch_all || relay));
    }
    if (slow_ || on_time_) {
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
    svc_.feed.show_feed.publish(shared);  // the show integrations take the newest
    const json& formats = (*shared)["exportFormats"];
    if ((*shared)["exportEnabled"].get<bool>() && !formats.empty()) {
      const int64_t sec = (*shared)["seconds"].get<int64_t>();
      if (!last_exp_sec_ || *last_exp_sec_ != sec) {
        last_exp_sec_ = sec;
        svc_.feed.export_q.push(std::move(shared));  // a full queue drops it
      }
    }
    return true;
  } catch (...) {
    return false;  // a failed pass is skipped silently
  }
}

Settings::ms next_pass_delay(Service& svc, bool idle) {
  const Settings::ms period = idle ? svc.settings.idle_tick_period : svc.settings.tick_period;
  const auto [now, deadline] = svc.match->next_deadline();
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
        if (loop.slow() || loop.on_time()) delay = std::min(delay, loop.changes_wait());
      } catch (...) {
      }
    }
    svc.feed.sleep(stop, delay);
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
  ActionOrigin from;
  from.road = ActionOrigin::Road::Relay;
  from.device = "relay";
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
  svc.match->with_state([&](MatchState& st) { st.judging.panel = std::move(panel); });
  svc.feed.wake();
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
      const int64_t now = svc.match->clock()->wall_ms();
      svc.match->with_state([&](MatchState& st) { st.refused = Refusal{*name, "role", road_text(from.road), now}; });
      svc.feed.wake();
      return;
    }
    json clean = validate_params(params);
    svc.match->apply(*name, clean, from, [&](const Match::AfterAction& left) {
      // The export switch and formats outlive a restart, like the folder.
      if (left.export_prefs) {
        MutexLock p(svc.PREFS_LOCK);
        const auto& [enabled, formats] = *left.export_prefs;
        if (svc.PREFS["exportEnabled"] != enabled || svc.PREFS["exportFormats"] != formats) {
          svc.PREFS["exportEnabled"] = enabled;
          svc.PREFS["exportFormats"] = formats;
          svc.card_store->save_prefs();
        }
      }
      // A new folder from the operator's machine: created, probed and saved
      // in the preferences, not reported to the sender.
      if (left.export_dir) note_prefs_save(svc, set_export_dir(svc, *left.export_dir));
      if (left.graphics_prefs) {
        MutexLock p(svc.PREFS_LOCK);
        svc.PREFS["graphics"] = *left.graphics_prefs;
        svc.card_store->save_prefs();
      }
    });
  } catch (...) {
    // A failed action keeps what it had changed and is otherwise dropped.
  }
  svc.feed.wake();
}

}  // namespace tavrin
