// What the show integrations (the OBS link, the vMix push, the automations)
// take from the service: the snapshots, each integration the newest one in its
// own worker (the feed's show fan-out); the language their texts are shown
// in, read afresh for each snapshot; and the wall clock of their send log.
// Plain value; the fan-out and the clock outlive every integration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "server/snapshot_feed.h"
#include "util/fanout.h"

namespace tavrin {

struct ShowSource {
  Fanout<SnapshotPtr>* feed = nullptr;
  std::function<std::string()> language;
  std::shared_ptr<Clock> clock;
};

}  // namespace tavrin
