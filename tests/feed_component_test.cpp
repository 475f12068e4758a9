// The changes feed through a running Service on the fake clock: a page on
// "/ws?feed=changes" and an event stream on "/api/state?feed=changes" beside a
// page on the default feed, which also shows when a pass has been published
// (each step moves the clock and waits for the default page to get that
// moment's snapshot).
#include <gtest/gtest.h>
#include <zlib.h>

#include "match/engine.h"
#include "support/test_support.h"
#include "ws_test_client.h"

namespace tavrin {
namespace {

using test::RawClient;
using test::TestService;
using test::WsTestClient;
using namespace std::chrono_literals;

bool is_spaced(const std::string& text) { return text.find("\"phase\": \"") != std::string::npos; }

class ChangesFeedService : public ::testing::Test {
 protected:
  TestService t;
  Service& s = *t.svc;

  // A page on `path`, after its first frame (checked to be the spaced snapshot).
  std::unique_ptr<WsTestClient> page(const std::string& path) {
    auto c = std::make_unique<WsTestClient>(s.PORT);
    c->send_raw(c->upgrade_request("", path));
    EXPECT_EQ(c->read_until("\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
    auto first = c->read_frame();
    EXPECT_TRUE(first && first->opcode == 1 && is_spaced(first->payload)) << path;
    return c;
  }

  // Moves the clock on by `ms`, wakes the tick loop and waits until the
  // default page `witness` has the snapshot of that moment. The broadcast
  // worker writes one publication to every page before the next, so what an
  // earlier pass published for the other pages has been written by then.
  void step(int64_t ms, WsTestClient& witness) {
    t.clock->advance_ms(ms);
    const int64_t now = t.clock->wall_ms();
    s.feed.wake();
    while (auto f = witness.read_frame(5s)) {
      if (f->opcode != 1) continue;
      auto j = parse_json_object(f->payload);
      if (j && j->value("serverTime", int64_t{0}) == now) return;
    }
    FAIL() << "no default-feed snapshot for " << now;
  }

  // The snapshots a changes-feed page has received so far (compact text).
  static std::vector<json> received(WsTestClient& c) {
    std::vector<json> out;
    while (auto f = c.read_frame(50ms)) {
      EXPECT_EQ(f->opcode, 1);
      EXPECT_FALSE(is_spaced(f->payload)) << "after the first, compact";
      if (auto j = parse_json_object(f->payload)) out.push_back(std::move(*j));
    }
    return out;
  }

  static void expect_heartbeats(const std::vector<json>& got, size_t n) {
    ASSERT_EQ(got.size(), n);
    for (size_t i = 1; i < got.size(); ++i) {
      const int64_t gap = got[i]["serverTime"].get<int64_t>() - got[i - 1]["serverTime"].get<int64_t>();
      EXPECT_GE(gap, 1500) << i;
      EXPECT_LE(gap, 1550) << i;
    }
  }

  static std::vector<std::string> shown(const std::vector<json>& v) {
    std::vector<std::string> out;
    for (const json& j : v) out.push_back(j["phase"].get<std::string>() + " " + j["display"].get<std::string>());
    return out;
  }
};

TEST_F(ChangesFeedService, PageGetsChangesEachShownSecondAndTheHeartbeat) {
  auto changes = page("/ws?feed=changes");
  auto every = page("/ws");
  step(1, *every);
  received(*changes);  // what the connections themselves published
  // Standing in "ready" for 3.1 s: the default page gets every step, the
  // changes page a heartbeat every 1.5 s.
  for (int i = 0; i < 62; ++i) step(50, *every);
  expect_heartbeats(received(*changes), 2);

  // Started from the changes page: at once, then once per shown second.
  changes->send_frame(1, R"({"action":"start"})");
  ASSERT_TRUE(test::wait_until([&] {
    return s.match->with_state([&](MatchState& st) {
      return st.phase == Phase::Running;
    });
  }));
  for (int i = 0; i < 35; ++i) step(100, *every);
  EXPECT_EQ(shown(received(*changes)),
            (std::vector<std::string>{"running 05:00", "running 04:59", "running 04:58", "running 04:57"}));

  // A point in the middle of a second: out on the next pass.
  apply_action(s, "score", json{{"corner", "B"}, {"field", "pts"}, {"delta", 2}});
  step(1, *every);
  auto got = received(*changes);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["coins"]["B"]["pts"], 2);
  EXPECT_EQ(got[0]["display"], "04:57");
}

// With only changes-feed readers the tick loop sleeps until the next heartbeat
// or the idle period (1 s), the fake clock standing; a change that is no action (a page
// declaring its category) still goes out at once.
TEST_F(ChangesFeedService, ConnectionReportChangeWakesTheSleepingLoop) {
  auto changes = page("/ws?feed=changes");
  received(*changes);
  changes->send_frame(1, R"({"action":"register","category":"lan"})");
  bool seen = false;
  while (auto f = changes->read_frame(500ms)) {
    auto j = parse_json_object(f->payload);
    if (j && (*j)["connStatus"]["lan"]["connected"] == true) {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen) << "the category reported well before the heartbeat";
}

TEST_F(ChangesFeedService, EventStreamOnTheChangesFeed) {
  auto every = page("/ws");
  RawClient sse(s.PORT);
  sse.send("GET /api/state?feed=changes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.PORT) + "\r\n\r\n");
  ASSERT_NE(sse.read_until("\r\n\r\n").find("text/event-stream"), std::string::npos);
  const std::string first = sse.read_until("\n\n");
  ASSERT_EQ(first.rfind("data: {", 0), 0u);
  EXPECT_TRUE(is_spaced(first));
  step(1, *every);
  std::vector<json> events;
  // The `want` events due, however long a busy machine takes to write them
  // (the stream's own thread sends them, after the default feed's page has
  // had its snapshot), then any more within 50 ms.
  auto read_events = [&](size_t want) {
    events.clear();
    for (std::string e; !(e = sse.read_until("\n\n", events.size() < want ? std::chrono::milliseconds(5s) : 50ms)).empty();) {
      ASSERT_EQ(e.rfind("data: {", 0), 0u) << e;
      EXPECT_TRUE(is_spaced(e));
      events.push_back(json::parse(e.substr(6)));
    }
  };
  read_events(0);
  for (int i = 0; i < 62; ++i) step(50, *every);
  read_events(2);
  expect_heartbeats(events, 2);
  apply_action(s, "start", json::object());
  step(1, *every);
  read_events(1);
  ASSERT_EQ(events.size(), 1u) << "the start, at once";
  EXPECT_EQ(events[0]["phase"], "running");
}

// A client that takes gzip gets the same events compressed as one stream,
// each readable as soon as it arrives; the heartbeats, nearly the same text
// each time, cost a small part of their size.
TEST_F(ChangesFeedService, EventStreamCompressedForAClientThatTakesGzip) {
  auto every = page("/ws");
  RawClient sse(s.PORT);
  sse.send("GET /api/state?feed=changes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.PORT) +
           "\r\nAccept-Encoding: br, gzip;q=0.8\r\n\r\n");
  const std::string head = sse.read_until("\r\n\r\n");
  ASSERT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
  struct Inflater {
    z_stream z{};
    Inflater() { EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK); }
    ~Inflater() { inflateEnd(&z); }
  } inflater;
  z_stream& z = inflater.z;
  size_t wire = 0;
  std::string text;
  // Whatever has arrived, inflated whole: a flushed event needs nothing after
  // it. Each call expects an event: its first bytes are waited for, then the
  // rest until the stream is quiet.
  auto read_events = [&] {
    std::vector<std::string> events;
    bool first = true;
    for (std::string in; !(in = sse.read_some(first ? 5000ms : 50ms)).empty(); first = false) {
      wire += in.size();
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(in.size());
      while (z.avail_in > 0) {
        char out[8192];
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        const int r = inflate(&z, Z_SYNC_FLUSH);
        EXPECT_TRUE(r == Z_OK || r == Z_BUF_ERROR) << r;
        text.append(out, sizeof out - z.avail_out);
        if (r != Z_OK) break;
      }
    }
    for (size_t end; (end = text.find("\n\n")) != std::string::npos; text.erase(0, end + 2)) {
      EXPECT_EQ(text.rfind("data: {", 0), 0u) << text.substr(0, 40);
      events.push_back(text.substr(0, end));
    }
    return events;
  };
  std::vector<std::string> first = read_events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(is_spaced(first[0]));
  wire = 0;
  size_t plain = 0;
  std::vector<json> beats;
  for (int i = 0; i < 62; ++i) step(50, *every);
  for (const std::string& e : read_events()) {
    plain += e.size() + 2;
    beats.push_back(json::parse(e.substr(6)));
  }
  expect_heartbeats(beats, 2);
  EXPECT_LT(wire * 4, plain) << wire << " bytes on the wire for " << plain << " of events";
  apply_action(s, "start", json::object());
  step(1, *every);
  std::vector<std::string> start = read_events();
  ASSERT_EQ(start.size(), 1u) << "the start, at once";
  EXPECT_EQ(json::parse(start[0].substr(6))["phase"], "running");
  // Without gzip among the codings it takes, the stream is plain.
  for (const char* codings : {"", "Accept-Encoding: gzip;q=0\r\n", "Accept-Encoding: deflate, br\r\n"}) {
    RawClient other(s.PORT);
    other.send("GET /api/state?feed=changes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.PORT) + "\r\n" +
               codings + "\r\n");
    const std::string h = other.read_until("\r\n\r\n");
    EXPECT_EQ(h.find("Content-Encoding"), std::string::npos) << codings;
    EXPECT_EQ(other.read_until("\n\n").rfind("data: {", 0), 0u) << codings;
  }
}

}  // namespace
}  // namespace tavrin
