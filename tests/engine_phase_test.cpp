// The phase machine on a bare match state with a fake time, and the tick
// loop's publish and export hand-off rules driven one pass at a time on a
// Service with a fake clock. No test sleeps for a phase.
#include <gtest/gtest.h>

#include "match/engine.h"
#include "platform/thread.h"
#include "support/bare_match.h"
#include "support/test_support.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

constexpr int64_t kT0 = 1'700'000'000'000;

// Publishing as if a page were watching (an unwatched loop publishes nothing).
void watched(ServiceOptions& o) { o.settings.idle_when_unobserved = false; }

// The phase machine alone.
struct PhaseFixture : ::testing::Test, BareMatch {};

// The tick loop in a Service, with the same helpers.
struct LoopFixture : ::testing::Test {
  TestService t{watched, false};
  Service& s = *t.svc;
  // No thread runs in this Service: the fixture reads the state between the
  // calls it makes, as a pass or an action leaves it.
  MatchState& st = *s.match->with_state([](MatchState& m) { return &m; });

  void act(const json& msg) { apply_action(s, msg.value("action", json("")), msg); }
  void step() {
    s.match->with_state([&](MatchState& st) {
      tick(st, t.clock->wall_ms());
    });
  }
  void advance(int64_t ms_) { t.clock->advance_ms(ms_); }
  std::vector<std::string> labels() {
    std::vector<std::string> l;
    for (const auto& h : st.history) l.push_back(h.label + " " + h.duration + " " + h.type);
    return l;
  }
};

}  // namespace

TEST_F(PhaseFixture, RoundFlashRestReadyThenNextRound) {
  act({{"action", "start"}});
  EXPECT_EQ(st.phase, Phase::Running);
  EXPECT_EQ(st.phaseEndTs, kT0 + 300000);
  advance(299999);
  step();
  EXPECT_EQ(st.phase, Phase::Running) << "one millisecond before the deadline";
  advance(1);
  step();
  EXPECT_EQ(st.phase, Phase::Ended);
  EXPECT_EQ(st.flashEndTs, kT0 + 300000 + 3000);
  EXPECT_FALSE(st.finished);
  advance(2999);
  step();
  EXPECT_EQ(st.phase, Phase::Ended) << "the flash lasts 3000 ms";
  advance(1);
  step();
  EXPECT_EQ(st.phase, Phase::Rest);
  EXPECT_EQ(st.currentRound, 1) << "the counter does not move when a rest begins";
  EXPECT_EQ(st.totalTime, 60);
  EXPECT_EQ(st.phaseEndTs, kT0 + 303000 + 60000);
  advance(60000);
  step();
  EXPECT_EQ(st.phase, Phase::Ready);
  EXPECT_EQ(st.currentRound, 2);
  EXPECT_EQ(st.totalTime, 300);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Round 1 05:00 combat", "Repos 01:00 rest"}));
  // A round never starts by itself.
  advance(1'000'000);
  step();
  EXPECT_EQ(st.phase, Phase::Ready);
  act({{"action", "start"}});
  EXPECT_EQ(st.phase, Phase::Running);
  EXPECT_EQ(st.currentRound, 2) << "start runs the round the machine prepared";
}

TEST_F(PhaseFixture, NoRestGoesStraightToTheNextReadyRound) {
  act({{"action", "settings"}, {"rest", 0}});
  act({{"action", "start"}});
  advance(300000);
  step();
  advance(3000);
  step();
  EXPECT_EQ(st.phase, Phase::Ready);
  EXPECT_EQ(st.currentRound, 2);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Round 1 05:00 combat"}));
}

TEST_F(PhaseFixture, LastRoundFinishesAfterItsFlashAndANewMatchFollowsTheHistory) {
  act({{"action", "settings"}, {"rounds", 1}});
  act({{"action", "start"}});
  advance(300000);
  step();
  advance(3000);
  step();
  EXPECT_EQ(st.phase, Phase::Ended);
  EXPECT_TRUE(st.finished);
  step();
  EXPECT_EQ(st.phase, Phase::Ended) << "a finished match stands still";
  act({{"action", "start"}});
  EXPECT_EQ(st.phase, Phase::Running);
  EXPECT_EQ(st.currentRound, 1);
  EXPECT_FALSE(st.finished);
  EXPECT_EQ(st.history.size(), 1u) << "the previous match stays in the history";
}

TEST_F(PhaseFixture, SettingsChangedDuringARoundCountAtItsEnd) {
  act({{"action", "start"}});
  advance(1000);
  act({{"action", "settings"}, {"durationSec", 120}, {"rounds", 1}});
  EXPECT_EQ(st.phaseEndTs, kT0 + 300000) << "a running round keeps its deadline";
  EXPECT_EQ(st.totalTime, 300);
  advance(299000);
  step();
  EXPECT_EQ(labels(), (std::vector<std::string>{"Round 1 02:00 combat"})) << "the entry shows the configured length";
  advance(3000);
  step();
  EXPECT_TRUE(st.finished) << "rounds lowered to the current round: the match ends";
}

TEST_F(PhaseFixture, RestSetToZeroDuringTheFlash) {
  act({{"action", "start"}});
  advance(300000);
  step();
  act({{"action", "settings"}, {"rest", 0}});
  advance(3000);
  step();
  EXPECT_EQ(st.phase, Phase::Ready);
  EXPECT_EQ(st.currentRound, 2);
}

TEST_F(PhaseFixture, PauseHoldsTheClockUntilResume) {
  act({{"action", "start"}});
  advance(100000);
  act({{"action", "pause"}});
  EXPECT_EQ(st.pausedRemainingMs, 200000);
  advance(10'000'000);
  step();
  EXPECT_EQ(st.phase, Phase::Paused);
  act({{"action", "resume"}});
  EXPECT_EQ(st.phase, Phase::Running);
  EXPECT_EQ(st.phaseEndTs, kT0 + 10'100'000 + 200000);
  EXPECT_FALSE(st.pausedRemainingMs);
}

// The deadline the tick loop sleeps towards: the phase's end while a round
// or a rest runs, the flash's end during the flash, none while the clock stands.
TEST_F(PhaseFixture, DeadlineOfThePhaseInProgress) {
  EXPECT_FALSE(phase_deadline(st)) << "ready";
  act({{"action", "start"}});
  EXPECT_EQ(phase_deadline(st), kT0 + 300000);
  act({{"action", "pause"}});
  EXPECT_FALSE(phase_deadline(st)) << "paused";
  act({{"action", "resume"}});
  advance(300000);
  step();
  EXPECT_EQ(phase_deadline(st), kT0 + 303000) << "the end flash";
  advance(3000);
  step();
  ASSERT_EQ(st.phase, Phase::Rest);
  EXPECT_EQ(phase_deadline(st), kT0 + 363000);
  act({{"action", "settings"}, {"rounds", 1}});
  act({{"action", "stop"}});
  act({{"action", "start"}});
  advance(300000);
  step();
  advance(3000);
  step();
  ASSERT_TRUE(st.finished);
  EXPECT_FALSE(phase_deadline(st)) << "a finished match";
}

TEST_F(LoopFixture, NextPassDelayMeetsTheDeadline) {
  const auto period = s.settings.tick_period;
  EXPECT_EQ(next_pass_delay(s), period) << "ready: the plain period";
  act({{"action", "start"}});
  EXPECT_EQ(next_pass_delay(s), period);
  advance(300000 - 20);
  EXPECT_EQ(next_pass_delay(s), Settings::ms(20)) << "the deadline comes before the period ends";
  advance(25);
  EXPECT_EQ(next_pass_delay(s), Settings::ms(1)) << "already due: at once";
  step();
  ASSERT_EQ(st.phase, Phase::Ended);
  advance(2990);
  EXPECT_EQ(next_pass_delay(s), Settings::ms(10)) << "end of the flash";
  act({{"action", "stop"}});
  EXPECT_EQ(next_pass_delay(s), period);
}

// ---- Tick loop passes ----

namespace {

std::string text_of(const Payload& p) { return *p; }
std::string text_of(const Publication& p) { return *p.bytes; }

template <class T>
std::vector<std::string> drain(BoundedQueue<T>& q) {
  std::vector<std::string> out;
  while (auto p = q.try_pop()) out.push_back(text_of(*p));
  return out;
}

}  // namespace

TEST_F(LoopFixture, PassPublishesWhenBytesDifferOrHeartbeatIsDue) {
  TickLoop loop(s);
  ASSERT_TRUE(loop.pass());
  auto first = drain(s.feed.bcast_q);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], compact(snapshot(s))) << "the compact encoding of the snapshot";
  EXPECT_EQ(drain(s.feed.relay_q), first) << "the relay queue gets the same bytes";

  // Same millisecond, same state: identical bytes, no heartbeat due.
  ASSERT_TRUE(loop.pass());
  EXPECT_TRUE(drain(s.feed.bcast_q).empty());
  EXPECT_TRUE(drain(s.feed.relay_q).empty());

  // A millisecond later serverTime differs: published.
  advance(1);
  loop.pass();
  EXPECT_EQ(drain(s.feed.bcast_q).size(), 1u);
  drain(s.feed.relay_q);

  // Another pass in that millisecond: same bytes, nothing published.
  loop.pass();
  EXPECT_TRUE(drain(s.feed.bcast_q).empty());

  // An action in the same millisecond changes the bytes: published.
  act({{"action", "setCountMode"}, {"mode", "countup"}});
  loop.pass();
  auto after = drain(s.feed.bcast_q);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].find(R"("countMode":"countup")"), std::string::npos);
}

TEST(TickLoopHeartbeat, IdenticalBytesRepublishedAfterHeartbeat) {
  // A clock whose calendar stands still while its steady seconds move makes
  // two passes produce identical bytes across the heartbeat period.
  struct SplitClock final : Clock {
    std::atomic<double> secs{1000.0};
    int64_t wall_ms() const override { return 1'700'000'000'000; }
    double wall_s() const override { return 1'700'000'000.0; }
    std::chrono::steady_clock::time_point steady() const override {
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs.load())));
    }
  };
  auto clock = std::make_shared<SplitClock>();
  TestService t([&](ServiceOptions& o) {
    o.clock = clock;
    watched(o);
  }, false);
  TickLoop loop(*t.svc);
  loop.pass();
  EXPECT_EQ(t.svc->feed.bcast_q.size(), 1u);
  clock->secs = 1001.49;
  loop.pass();
  EXPECT_EQ(t.svc->feed.bcast_q.size(), 1u) << "1.49 s: not yet";
  clock->secs = 1001.5;
  loop.pass();
  EXPECT_EQ(t.svc->feed.bcast_q.size(), 2u) << "1.5 s: heartbeat";
  clock->secs = 1002.0;
  loop.pass();
  EXPECT_EQ(t.svc->feed.bcast_q.size(), 2u) << "counted from the last publication";
}

TEST_F(LoopFixture, ExportHandOffOncePerChangeOfSeconds) {
  TickLoop loop(s);
  loop.pass();
  EXPECT_EQ(s.feed.export_q.size(), 0u) << "export off: nothing handed off";
  act({{"action", "export"}, {"enabled", true}});
  loop.pass();
  EXPECT_EQ(s.feed.export_q.size(), 0u) << "no formats: nothing handed off";
  act({{"action", "export"}, {"formats", {"txt"}}});
  loop.pass();
  ASSERT_EQ(s.feed.export_q.size(), 1u) << "first time: handed off";
  auto snap = s.feed.export_q.try_pop();
  EXPECT_EQ((**snap)["display"], "05:00");
  EXPECT_EQ((**snap)["exportActive"], true);
  advance(10);
  loop.pass();
  EXPECT_EQ(s.feed.export_q.size(), 0u) << "seconds unchanged";
  // An adjustment by whole minutes keeps `seconds`: nothing handed off.
  act({{"action", "adjustTime"}, {"delta", 60}});
  loop.pass();
  EXPECT_EQ(s.feed.export_q.size(), 0u);
  act({{"action", "adjustTime"}, {"delta", 1}});
  loop.pass();
  EXPECT_EQ(s.feed.export_q.size(), 1u);
  s.feed.export_q.try_pop();

  // A running clock: one hand-off per displayed second.
  act({{"action", "start"}});
  for (int i = 0; i < 20; ++i) {
    advance(100);
    loop.pass();
    while (s.feed.export_q.try_pop()) {
    }
  }
  // Full queue: the new snapshot is dropped, and its seconds are not offered again.
  advance(1000);
  loop.pass();
  advance(1000);
  loop.pass();
  ASSERT_EQ(s.feed.export_q.size(), 2u);
  advance(1000);
  loop.pass();
  const int64_t dropped = snapshot(s)["seconds"].get<int64_t>();
  ASSERT_EQ(s.feed.export_q.size(), 2u) << "the queue keeps its two older entries";
  for (int i = 0; i < 2; ++i) EXPECT_NE((**s.feed.export_q.try_pop())["seconds"].get<int64_t>(), dropped);
  loop.pass();
  EXPECT_EQ(s.feed.export_q.size(), 0u) << "the dropped value is not offered again";
}

TEST_F(LoopFixture, ExportSwitchedOnAgainWithTheSameSecondsHandsNothingOff) {
  TickLoop loop(s);
  act({{"action", "export"}, {"enabled", true}, {"formats", {"csv"}}});
  loop.pass();
  ASSERT_EQ(s.feed.export_q.size(), 1u);
  s.feed.export_q.try_pop();
  act({{"action", "export"}, {"enabled", false}});
  loop.pass();
  act({{"action", "export"}, {"enabled", true}});
  loop.pass();
  EXPECT_EQ(s.feed.export_q.size(), 0u) << "05:00 was the value last handed off";
  // The flash's 00:00 then a ready 05:00 in the next round: seconds stays 0.
  act({{"action", "settings"}, {"rest", 0}});
  act({{"action", "start"}});
  advance(299500);
  loop.pass();
  EXPECT_EQ(s.feed.export_q.size(), 1u) << "00:01";
  s.feed.export_q.try_pop();
  advance(500);
  loop.pass();  // ended: 00:00
  EXPECT_EQ(s.feed.export_q.size(), 1u);
  s.feed.export_q.try_pop();
  advance(3000);
  loop.pass();  // ready, round 2: 05:00, seconds 0 again
  EXPECT_EQ(st.phase, Phase::Ready);
  EXPECT_EQ(s.feed.export_q.size(), 0u);
}

TEST_F(LoopFixture, FailedPassIsSkipped) {
  // A corrupted deadline makes the rest's start overflow: the pass fails
  // silently and the next ones go on.
  s.match->with_state([&](MatchState& st) {
    st.phase = Phase::Ended;
    st.flashEndTs = 0;
    st.restDuration = INT64_MAX / 10;  // not reachable through actions
  });
  TickLoop loop(s);
  EXPECT_FALSE(loop.pass());
  EXPECT_EQ(s.feed.bcast_q.size(), 0u);
  s.match->with_state([&](MatchState& st) {
    st.restDuration = 60;
  });
  EXPECT_TRUE(loop.pass());
  EXPECT_EQ(st.phase, Phase::Rest);
  EXPECT_EQ(s.feed.bcast_q.size(), 1u);
}

TEST(BroadcastQueues, LiveQueuesKeepTheNewest) {
  TestService t(watched, false);
  for (int i = 0; i < 6; ++i) ws_broadcast(*t.svc, std::make_shared<const std::string>(std::to_string(i)));
  EXPECT_EQ(drain(t.svc->feed.bcast_q), (std::vector<std::string>{"2", "3", "4", "5"}));
  EXPECT_EQ(drain(t.svc->feed.relay_q), (std::vector<std::string>{"2", "3", "4", "5"}));
}

// The thread: a pass at once after an action, even with a long period, and a
// prompt stop.
TEST(TickLoopThread, ActionWakesTheLoopEarly) {
  TestService t([](ServiceOptions& o) {
    o.settings.tick_period = std::chrono::seconds(60);
    watched(o);
  }, false);
  Service& s = *t.svc;
  Worker w("tick-loop", [&](std::stop_token st) { tick_loop(s, st); });
  std::vector<std::string> seen;
  auto saw = [&](const std::string& needle) {
    return wait_until([&] {
      while (auto p = s.feed.bcast_q.try_pop()) seen.push_back(*p->bytes);
      for (const auto& b : seen)
        if (b.find(needle) != std::string::npos) return true;
      return false;
    });
  };
  ASSERT_TRUE(saw(R"("phase":"ready")")) << "first pass at start";
  apply_action(s, "start", json::object());
  EXPECT_TRUE(saw(R"("phase":"running")")) << "published without waiting out the 60 s period";
  w.stop();
}

// Nobody watching: passes still step the phase machine on time, but build and
// queue nothing; the first consumer (here an export) brings publishing back.
TEST(TickLoopIdle, UnwatchedPassesStepThePhaseMachineAndPublishNothing) {
  TestService t(nullptr, false);
  Service& s = *t.svc;
  TickLoop loop(s);
  apply_action(s, "settings", json{{"durationSec", 10}, {"rounds", 2}});
  apply_action(s, "start", json::object());
  ASSERT_TRUE(loop.pass());
  EXPECT_TRUE(loop.idle());
  EXPECT_EQ(s.feed.bcast_q.size(), 0u);
  EXPECT_EQ(s.feed.relay_q.size(), 0u);
  EXPECT_EQ(next_pass_delay(s, true), std::chrono::milliseconds(1000)) << "10 s left: the idle period";
  t.clock->advance_ms(9'990);
  EXPECT_EQ(next_pass_delay(s, true), std::chrono::milliseconds(10)) << "the deadline comes first";
  t.clock->advance_ms(10);
  loop.pass();
  s.match->with_state([&](MatchState& st) {
    EXPECT_EQ(st.phase, Phase::Ended) << "the round ends at its deadline";
  });
  EXPECT_EQ(s.feed.bcast_q.size(), 0u);

  apply_action(s, "export", json{{"enabled", true}, {"formats", json::array({"txt"})}});
  loop.pass();
  EXPECT_FALSE(loop.idle());
  EXPECT_EQ(s.feed.bcast_q.size(), 1u);
  EXPECT_EQ(s.feed.export_q.size(), 1u);
  EXPECT_EQ(s.feed.relay_q.size(), 0u) << "no relay link: its queue is not offered anything";
}
