// The changes feed's rule: which differences between two snapshots make it
// publish, when time alone will next make one, and the tick loop that applies
// it beside the default feed, driven one pass at a time on the fake clock.
#include <gtest/gtest.h>

#include "engine/feed.h"
#include "match/engine.h"
#include "support/bare_match.h"
#include "support/test_support.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

json with(json s, const json::json_pointer& at, json v) {
  s[at] = std::move(v);
  return s;
}

}  // namespace

TEST(FeedStillText, OnlyTheMovingTimeFieldsAreLeftOut) {
  BareMatch m;
  m.act({{"action", "start"}});
  m.act({{"action", "timerStart"}, {"timer", "A"}});  // a running side timer (pauses the round)
  m.act({{"action", "resume"}});
  SnapshotInputs in;
  in.conn_status = json::parse(R"({"local":{"connected":true,"lastSeenAgo":0.4},
    "lan":{"connected":false,"lastSeenAgo":null},"tunnel":{"connected":false,"lastSeenAgo":null}})");
  const json base = m.snap(in);
  ASSERT_EQ(base["bout"]["timers"][0]["state"], "running");
  using P = json::json_pointer;
  struct Case {
    const char* what;
    json snap;
    bool same;
  } cases[] = {
      {"serverTime", with(base, P("/serverTime"), base["serverTime"].get<int64_t>() + 400), true},
      {"timeLeftMs within the second", with(base, P("/timeLeftMs"), 299'123), true},
      {"a side timer's timeLeftMs", with(base, P("/bout/timers/0/timeLeftMs"), 100'321), true},
      {"an age in the connection report", with(base, P("/connStatus/local/lastSeenAgo"), 7.3), true},
      {"the shown seconds", with(base, P("/display"), "04:59"), false},
      {"timeLeft", with(base, P("/timeLeft"), 299), false},
      {"a side timer's shown seconds", with(base, P("/bout/timers/0/display"), "01:59"), false},
      {"a category seen for the first time", with(base, P("/connStatus/lan/lastSeenAgo"), 0.0), false},
      {"a category connected", with(base, P("/connStatus/lan/connected"), true), false},
      {"a point", with(base, P("/coins/A/pts"), 1), false},
      {"the phase", with(base, P("/phase"), "paused"), false},
      {"the undo offer", with(base, P("/bout/undo"), json{{"id", 1}}), false},
      {"a member added at the end", with(base, P("/extra"), 1), false},
  };
  const std::string still = feed_still_text(base);
  for (const Case& c : cases) EXPECT_EQ(feed_still_text(c.snap) == still, c.same) << c.what;
}

TEST(FeedNextChange, TheNearestShownSecondOrUndoEnd) {
  const json running = json::parse(R"({"phase":"running","countMode":"countdown","totalTime":300,
    "timeLeftMs":4200,"serverTime":1000,"bout":{"timers":[],"undo":null}})");
  using P = json::json_pointer;
  json timer_down = json::parse(R"({"state":"running","mode":"down","lengthMs":120000,"timeLeftMs":1500})");
  json timer_up = json::parse(R"({"state":"running","mode":"up","lengthMs":120000,"timeLeftMs":119700})");
  json timer_stopped = with(timer_down, P("/state"), "stopped");
  struct Case {
    const char* what;
    json snap;
    std::optional<int64_t> next;
  } cases[] = {
      {"count-down, 4.2 s left", running, 200},
      {"count-down on a whole second", with(running, P("/timeLeftMs"), 4000), 1000},
      {"count-down, 1 ms left", with(running, P("/timeLeftMs"), 1), 1},
      {"count-up", with(running, P("/countMode"), "countup"), 200},
      {"count-up raised above the round's length", with(with(running, P("/countMode"), "countup"), P("/timeLeftMs"), 300'400), 400},
      {"a rest counts too", with(running, P("/phase"), "rest"), 200},
      {"paused: nothing moves", with(running, P("/phase"), "paused"), std::nullopt},
      {"ready: nothing moves", with(running, P("/phase"), "ready"), std::nullopt},
      {"a side timer counting down", with(with(running, P("/phase"), "paused"), P("/bout/timers/0"), timer_down), 500},
      {"a side timer counting up", with(with(running, P("/phase"), "paused"), P("/bout/timers/0"), timer_up), 700},
      {"a stopped side timer", with(with(running, P("/phase"), "paused"), P("/bout/timers/0"), timer_stopped), std::nullopt},
      {"the end of the undo offer", with(with(running, P("/phase"), "ready"), P("/bout/undo"), json{{"expiresTs", 3500}}), 2500},
      {"the nearest of clock and undo", with(running, P("/bout/undo"), json{{"expiresTs", 1100}}), 100},
  };
  for (const Case& c : cases) EXPECT_EQ(feed_next_change_ms(c.snap), c.next) << c.what;
}

namespace {

// The tick loop with a reader on each feed (publishing as if a page of each
// feed were watching), counting what each feed published.
struct FeedLoop : ::testing::Test {
  TestService t{[](ServiceOptions& o) { o.settings.idle_when_unobserved = false; }, false};
  Service& s = *t.svc;
  TickLoop loop{s};
  uint64_t seq = 0;
  std::vector<json> changes, every;

  // One pass after `ms`; what it published goes to the lists.
  void pass_after(int64_t ms) {
    t.clock->advance_ms(ms);
    ASSERT_TRUE(loop.pass());
    while (auto p = s.feed.bcast_q.try_pop()) {
      ASSERT_TRUE(p->snapshot);
      json snap = json::parse(*p->bytes);
      if (p->default_feed) {
        EXPECT_EQ(*p->bytes, compact(snapshot(s))) << "the default feed: this pass's snapshot, compact";
        every.push_back(snap);
      }
      if (p->changes_seq > seq) {
        EXPECT_EQ(p->changes_seq, seq + 1);
        seq = p->changes_seq;
        changes.push_back(snap);
        auto up = s.feed.relay_q.try_pop();
        ASSERT_TRUE(up) << "the relay link takes the changes feed";
        EXPECT_EQ(**up, *p->bytes) << "the same bytes";
      }
    }
    EXPECT_EQ(s.feed.relay_q.size(), 0u) << "nothing else goes up the relay link";
  }
  void act(const json& msg) { apply_action(s, msg["action"], msg); }
  std::vector<std::string> shown(const std::vector<json>& v) {
    std::vector<std::string> out;
    for (const json& j : v) out.push_back(j["phase"].get<std::string>() + " " + j["display"].get<std::string>());
    return out;
  }
};

}  // namespace

TEST_F(FeedLoop, StandingClockSendsTheHeartbeatOnly) {
  pass_after(0);
  for (int i = 0; i < 100; ++i) pass_after(33);  // 3.3 s in "ready"
  EXPECT_EQ(every.size(), 101u) << "the default feed: every pass";
  ASSERT_EQ(changes.size(), 3u) << "the first, then a heartbeat every 1.5 s";
  for (size_t i = 1; i < changes.size(); ++i) {
    const int64_t gap = changes[i]["serverTime"].get<int64_t>() - changes[i - 1]["serverTime"].get<int64_t>();
    EXPECT_GE(gap, 1500);
    EXPECT_LT(gap, 1500 + 33);
  }
}

TEST_F(FeedLoop, RunningClockSendsEachShownSecondAndEveryChangeAtOnce) {
  pass_after(0);
  act({{"action", "start"}});
  for (int i = 0; i < 35; ++i) pass_after(100);  // 3.5 s running
  EXPECT_EQ(shown(changes), (std::vector<std::string>{"ready 05:00", "running 05:00", "running 04:59", "running 04:58",
                                                      "running 04:57"}));
  // A point in the middle of a second goes out on the pass after it.
  changes.clear();
  act({{"action", "score"}, {"corner", "A"}, {"field", "pts"}, {"delta", 1}});
  pass_after(1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["coins"]["A"]["pts"], 1);
  // Paused: only the heartbeat, however many passes.
  act({{"action", "pause"}});
  pass_after(1);
  changes.clear();
  for (int i = 0; i < 31; ++i) pass_after(100);
  EXPECT_EQ(changes.size(), 2u) << "3.1 s paused: two heartbeats";
  // Count-up mode shows each elapsed second the same way.
  act({{"action", "setCountMode"}, {"mode", "countup"}});
  act({{"action", "resume"}});
  changes.clear();
  for (int i = 0; i < 25; ++i) pass_after(100);
  ASSERT_EQ(changes.size(), 4u) << "the change, then 3 shown seconds in 2.5 s";
  for (size_t i = 1; i < changes.size(); ++i)
    EXPECT_EQ(changes[i]["seconds"].get<int>(), changes[i - 1]["seconds"].get<int>() + 1) << i;
}

// Only changes-feed readers: the loop says when it needs its next pass.
TEST(FeedLoopSlow, OnlyChangesReadersLetTheLoopSleepToTheNextShownSecond) {
  TestService t(nullptr, false);
  Service& s = *t.svc;
  TickLoop loop(s);
  s.feed.events(true).join();  // one event stream on the changes feed
  ASSERT_TRUE(loop.pass());
  EXPECT_TRUE(loop.slow());
  EXPECT_EQ(s.feed.events(true).latest().seq, 1u) << "published at once";
  EXPECT_EQ(loop.changes_wait(), std::chrono::milliseconds(1500)) << "ready: the heartbeat";
  t.clock->advance_ms(600);
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(s.feed.events(true).latest().seq, 1u);
  EXPECT_EQ(loop.changes_wait(), std::chrono::milliseconds(900)) << "counted from the last publication";
  apply_action(s, "start", json::object());
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(s.feed.events(true).latest().seq, 2u) << "the start, at once";
  EXPECT_EQ(loop.changes_wait(), std::chrono::milliseconds(1000)) << "the next shown second";
  t.clock->advance_ms(1000);
  ASSERT_TRUE(loop.pass());
  EXPECT_EQ(s.feed.events(true).latest().seq, 3u);
  EXPECT_NE(s.feed.events(true).latest().text->find("\"display\": \"04:59\""), std::string::npos);
  EXPECT_EQ(s.feed.bcast_q.size(), 0u) << "no page: nothing queued for pages";
  EXPECT_EQ(s.feed.relay_q.size(), 0u) << "no relay link";
  // A default-feed reader brings every pass back.
  s.feed.events(false).join();
  t.clock->advance_ms(33);
  ASSERT_TRUE(loop.pass());
  EXPECT_FALSE(loop.slow());
  EXPECT_EQ(s.feed.events(false).latest().seq, 1u);
  s.feed.events(false).leave();
  s.feed.events(true).leave();
  ASSERT_TRUE(loop.pass());
  EXPECT_TRUE(loop.idle());
}

// Exporting keeps the loop at its period; with changes readers and no
// default-feed client the loop also lands on the next shown second, so the
// show integrations and the files see a new second when it comes. A client
// of the default feed takes that back: its feed keeps its period alone.
TEST(FeedLoopSlow, ExportingWithChangesReadersAlsoWakesAtTheNextShownSecond) {
  TestService t(nullptr, false);
  Service& s = *t.svc;
  TickLoop loop(s);
  apply_action(s, "export", json{{"enabled", true}, {"formats", json::array({"fields"})}});
  apply_action(s, "start", json::object());
  ASSERT_TRUE(loop.pass());
  EXPECT_FALSE(loop.slow()) << "an export keeps every pass";
  EXPECT_FALSE(loop.on_time()) << "no changes reader: the period alone";
  s.feed.events(true).join();
  t.clock->advance_ms(400);
  ASSERT_TRUE(loop.pass());
  EXPECT_FALSE(loop.slow());
  EXPECT_TRUE(loop.on_time());
  EXPECT_EQ(loop.changes_wait(), std::chrono::milliseconds(600)) << "the next shown second";
  s.feed.events(false).join();
  t.clock->advance_ms(33);
  ASSERT_TRUE(loop.pass());
  EXPECT_FALSE(loop.on_time()) << "a default-feed client: its period, as before";
  s.feed.events(false).leave();
  s.feed.events(true).leave();
}
