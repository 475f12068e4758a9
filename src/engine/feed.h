// The changes feed: the snapshots a client gets when it asks for
// "feed=changes" instead of every snapshot the tick loop publishes.
//
// A snapshot goes out on the changes feed when something other than the
// moving time fields has changed since the last one it sent (so a score, a
// phase, a setting or a connection reaches the windows at once), when the
// shown seconds have changed (so a clock that runs is sent once per shown
// second and a simple client can show each second), and otherwise at least
// every heartbeat. The moving time fields are those that only count the time
// away: serverTime and timeLeftMs, each side timer's timeLeftMs, and the
// connection report's lastSeenAgo (its null, "never seen", still counts).
// The shown seconds are timeLeft, minutes, seconds and display, and each side
// timer's display.
//
// Pure over snapshot objects; one ChangesFeed belongs to one producer (the
// tick loop) and is not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json_text.h"

namespace tavrin {

// The snapshot's compact encoding without its moving time fields: two
// snapshots with the same text show the same thing.
std::string feed_still_text(const json& snap);

// Milliseconds after the snapshot's serverTime until the snapshot would change
// by the passage of time alone in something its still text holds: the clock's
// or a running side timer's shown seconds, the end of the undo offer. nullopt
// when nothing moves (the clock and the side timers stand, no undo offered).
std::optional<int64_t> feed_next_change_ms(const json& snap);

class ChangesFeed {
 public:
  // Whether `snap`, built at steady time `now_s` (seconds), goes out on the
  // changes feed: the first one, one whose still text differs from the last
  // one sent, or the heartbeat is due (`heartbeat_s` since the last one
  // sent). A snapshot that goes out becomes the last one sent.
  bool offer(const json& snap, double now_s, double heartbeat_s);
  // Forgets what was sent: the next offer goes out.
  void reset();
  // Steady time of the last snapshot sent; nullopt before the first.
  std::optional<double> last_sent_s() const { return last_sent_s_; }

 private:
  std::optional<std::string> last_still_;
  std::optional<double> last_sent_s_;
};

}  // namespace tavrin
