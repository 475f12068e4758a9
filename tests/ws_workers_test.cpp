// The page outbox on socket pairs, and the broadcast and keep-alive workers
// against an in-process Service: a stalled page is dropped without holding up
// the others, a silent page is dropped after the zombie threshold, and
// payloads with no page are dropped.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "live/ws_workers.h"
#include "match/engine.h"
#include "platform/socket.h"
#include "support/test_support.h"
#include "ws/ws_codec.h"
#include "ws/ws_registry.h"
#include "ws_test_client.h"

namespace tavrin {
namespace {

using test::TestService;
using test::wait_until;
using test::WsTestClient;
using namespace std::chrono_literals;
using Kind = PageConnection::Kind;
using Result = PageConnection::Result;

WsFrame text_frame(const std::string& payload) { return std::make_shared<const std::string>(ws_encode_frame(1, payload)); }

// A page connection on one end of a socket pair with a small send buffer; the
// test reads the other end.
struct PagePair {
  PagePair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    tcp = std::make_shared<TcpConnection>(sv[0], "127.0.0.1");
    page = std::make_shared<PageConnection>(tcp);
    peer = std::make_shared<TcpConnection>(sv[1], "peer");
  }
  // Reads every frame the page has sent until its outbox is empty.
  std::vector<WsReadResult> drain() {
    std::vector<WsReadResult> out;
    std::thread reader([&] {
      for (;;) {
        WsReadResult r = ws_recv_frame(*peer, 1 << 22);
        if (r.kind != WsReadResult::Frame) return;
        out.push_back(std::move(r));
      }
    });
    EXPECT_TRUE(wait_until([&] { return page->flush() == Result::Sent; }));
    tcp->close();
    reader.join();
    return out;
  }
  std::shared_ptr<TcpConnection> tcp, peer;
  PagePtr page;
};

TEST(WsOutbox, StalledSocketKeepsFramesWholeAndNewestBroadcastWins) {
  PagePair pp;
  ASSERT_EQ(pp.page->write(text_frame("first"), Kind::First), Result::Sent);
  // Fill the socket until a broadcast frame stays partly unsent.
  const std::string big(20000, 'b');
  int sent_big = 0;
  Result r;
  do {
    r = pp.page->write(text_frame(big + std::to_string(sent_big)), Kind::Broadcast);
    ++sent_big;
  } while (r == Result::Sent && sent_big < 1000);
  ASSERT_EQ(r, Result::Pending);
  EXPECT_TRUE(pp.page->has_pending());
  // Two newer snapshots: the second replaces the first, which never started.
  EXPECT_EQ(pp.page->write(text_frame("older"), Kind::Broadcast), Result::Pending);
  EXPECT_EQ(pp.page->write(text_frame(R"({"action":"pong"})"), Kind::Control), Result::Pending);
  EXPECT_EQ(pp.page->write(text_frame("newest"), Kind::Broadcast), Result::Pending);
  EXPECT_EQ(pp.page->write(std::make_shared<const std::string>(ws_encode_frame(9, {})), Kind::Control), Result::Pending);

  std::vector<WsReadResult> got = pp.drain();
  ASSERT_EQ(got.size(), static_cast<size_t>(1 + sent_big + 3));
  EXPECT_EQ(got[0].payload, "first");
  for (int i = 0; i < sent_big; ++i) EXPECT_EQ(got[1 + i].payload, big + std::to_string(i)) << i;
  EXPECT_EQ(got[1 + sent_big].payload, "newest");  // took the place of "older"
  EXPECT_EQ(got[2 + sent_big].payload, R"({"action":"pong"})");
  EXPECT_EQ(got[3 + sent_big].opcode, 9);
}

// A session that ends with a close frame while a worker still holds the page:
// nothing the worker writes afterwards follows the close on the wire.
TEST(WsOutbox, NothingFollowsACloseFrame) {
  PagePair pp;
  ASSERT_EQ(pp.page->write(text_frame("first"), Kind::First), Result::Sent);
  ASSERT_EQ(pp.page->write(text_frame("b1"), Kind::Broadcast), Result::Sent);
  const WsFrame close = std::make_shared<const std::string>(ws_encode_frame(8, ws_close_payload(1002)));
  ASSERT_EQ(pp.page->write(close, Kind::Control), Result::Sent);
  EXPECT_EQ(pp.page->write(text_frame("late"), Kind::Broadcast), Result::Sent);
  EXPECT_EQ(pp.page->write(std::make_shared<const std::string>(ws_encode_frame(9, {})), Kind::Control), Result::Sent);
  EXPECT_EQ(pp.page->write(close, Kind::Control), Result::Sent);
  std::vector<WsReadResult> got = pp.drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].payload, "b1");
  EXPECT_EQ(got[2].opcode, 8);
  EXPECT_EQ(got[2].payload, ws_close_payload(1002));
}

TEST(WsOutbox, BroadcastsWaitForTheFirstSnapshot) {
  PagePair pp;
  EXPECT_EQ(pp.page->write(text_frame("b1"), Kind::Broadcast), Result::Sent);
  EXPECT_EQ(pp.page->write(text_frame("b2"), Kind::Broadcast), Result::Sent);
  EXPECT_EQ(pp.page->write(std::make_shared<const std::string>(ws_encode_frame(9, {})), Kind::Control), Result::Sent);
  EXPECT_EQ(pp.page->write(text_frame("first"), Kind::First), Result::Sent);
  EXPECT_EQ(pp.page->write(text_frame("b3"), Kind::Broadcast), Result::Sent);
  std::vector<WsReadResult> got = pp.drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].opcode, 9);  // control frames are never held
  EXPECT_EQ(got[1].payload, "first");
  EXPECT_EQ(got[2].payload, "b2");  // the newest held snapshot, after the first
  EXPECT_EQ(got[3].payload, "b3");
}

TEST(WsOutbox, OverdueAndFailure) {
  PagePair pp;
  ASSERT_EQ(pp.page->write(text_frame("first"), Kind::First), Result::Sent);
  const auto limit = std::chrono::nanoseconds(2s);
  EXPECT_FALSE(pp.page->overdue(std::chrono::steady_clock::now() + 1h, limit));
  while (pp.page->write(text_frame(std::string(30000, 'x')), Kind::Broadcast) == Result::Sent) {
  }
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(pp.page->overdue(now, limit));
  EXPECT_TRUE(pp.page->overdue(now + 3s, limit));
  // A peer that floods while never reading cannot grow the outbox without end.
  const WsFrame pong = std::make_shared<const std::string>(ws_encode_frame(10, std::string(100, 'p')));
  Result r = Result::Pending;
  for (int i = 0; i < 100000 && r == Result::Pending; ++i) r = pp.page->write(pong, Kind::Control);
  EXPECT_EQ(r, Result::Failed);
  // Closed connections fail.
  PagePair other;
  other.page->close();
  EXPECT_EQ(other.page->write(text_frame("x"), Kind::First), Result::Failed);
}

size_t client_count(Service& svc) {
  MutexLock g(svc.ws->ws_lock);
  return svc.ws->ws_clients.size();
}

PagePtr newest_page(Service& svc, const std::vector<PagePtr>& known) {
  MutexLock g(svc.ws->ws_lock);
  for (const PagePtr& p : svc.ws->ws_clients)
    if (std::find(known.begin(), known.end(), p) == known.end()) return p;
  return nullptr;
}

// A page that reads every frame on its own thread and checks the sequence
// numbers of the test's payloads.
struct ReadingPage {
  explicit ReadingPage(int port) : client(port) {
    EXPECT_EQ(client.upgrade().rfind("HTTP/1.1 101", 0), 0u);
    thread = std::thread([this] {
      while (!stop.load()) {
        auto f = client.read_frame(100ms);
        if (!f) {
          if (client.eof()) return;
          continue;
        }
        if (f->opcode != 1) continue;
        texts.fetch_add(1);
        auto o = parse_json_object(f->payload);
        if (!o || !o->contains("seq")) continue;
        const int64_t s = (*o)["seq"].get<int64_t>();
        if (last.load() >= 0 && s != last.load() + 1) gaps.fetch_add(1);
        const auto now = std::chrono::steady_clock::now();
        if (last.load() >= 0) {
          const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_at).count();
          if (gap > max_gap_ms.load()) max_gap_ms.store(gap);
        }
        last_at = now;
        last.store(s);
        received.fetch_add(1);
      }
    });
  }
  ~ReadingPage() {
    stop.store(true);
    thread.join();
  }
  WsTestClient client;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> last{-1};
  std::atomic<int> gaps{0};
  std::atomic<int> received{0};
  std::atomic<int> texts{0};  // every text frame, the first snapshot included
  std::atomic<int64_t> max_gap_ms{0};  // longest wait between two snapshots
  std::chrono::steady_clock::time_point last_at;  // reader thread only
  std::thread thread;
};

TEST(WsWorkers, StalledPageIsDroppedWhileOthersGetEverySnapshot) {
  TestService ts;  // the send limit as in production: 2 s
  Service& svc = *ts.svc;
  const auto limit = svc.settings.ws_send_limit;
  std::vector<std::unique_ptr<ReadingPage>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<ReadingPage>(svc.PORT));
  ASSERT_TRUE(wait_until([&] { return client_count(svc) == 3; }));
  // A page is registered before its first snapshot is written, and until then
  // only the newest broadcast is held for it: count on every snapshot only
  // from a page that has had its first.
  ASSERT_TRUE(wait_until([&] {
    for (auto& r : readers)
      if (r->texts.load() == 0) return false;
    return true;
  }));
  std::vector<PagePtr> known;
  {
    MutexLock g(svc.ws->ws_lock);
    known.assign(svc.ws->ws_clients.begin(), svc.ws->ws_clients.end());
  }
  // The stalled page: a small receive window, and it never reads.
  WsTestClient stalled(svc.PORT, 2048);
  stalled.send_raw(stalled.upgrade_request());
  ASSERT_TRUE(wait_until([&] { return client_count(svc) == 4; }));
  PagePtr stalled_page = newest_page(svc, known);
  ASSERT_TRUE(stalled_page);
  const size_t conns_before = svc.live_connections();

  // Publish numbered 16 KB snapshots, each once every reading page has had the
  // last: a page that is merely slow to read (a loaded machine) may lawfully
  // skip to the newest snapshot, and this test is about the stalled one.
  const std::string pad(16000, 'p');
  std::chrono::steady_clock::time_point filled{}, dropped{};
  int64_t seq = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  int after_drop = 0;
  while (std::chrono::steady_clock::now() < give_up && after_drop < 60) {
    ASSERT_TRUE(wait_until([&] {
      for (auto& r : readers)
        if (r->last.load() != seq - 1) return false;
      return true;
    }));
    json o = json::object();
    o["seq"] = seq++;
    o["pad"] = pad;
    svc.feed.bcast_q.push(std::make_shared<const std::string>(compact(o)));
    std::this_thread::sleep_for(5ms);  // the publishing pace, not a wait for a state
    const auto now = std::chrono::steady_clock::now();
    if (filled == std::chrono::steady_clock::time_point{} && stalled_page->has_pending()) filled = now;
    if (filled != std::chrono::steady_clock::time_point{} && dropped == std::chrono::steady_clock::time_point{} &&
        client_count(svc) == 3)
      dropped = now;
    if (dropped != std::chrono::steady_clock::time_point{}) ++after_drop;
  }
  ASSERT_NE(filled, std::chrono::steady_clock::time_point{}) << "the stalled page never filled up";
  ASSERT_NE(dropped, std::chrono::steady_clock::time_point{}) << "the stalled page was never dropped";
  const auto took = dropped - filled;
  EXPECT_GE(took, limit - 50ms);
  EXPECT_LE(took, limit + 1500ms);
  // Its session ended and its stream was closed.
  EXPECT_TRUE(stalled_page->conn().closed());
  EXPECT_TRUE(wait_until([&] { return svc.live_connections() == conns_before - 1; }));
  {
    MutexLock g(svc.ws->ws_lock);
    EXPECT_FALSE(svc.ws->ws_last_activity.count(stalled_page.get()));
  }
  // The other pages got every snapshot, before, during and after the stall.
  ASSERT_TRUE(wait_until([&] {
    for (auto& r : readers)
      if (r->last.load() != seq - 1) return false;
    return true;
  }));
  for (auto& r : readers) {
    EXPECT_EQ(r->gaps.load(), 0);
    EXPECT_EQ(r->received.load(), seq);
    // Never held up for anything like the stalled page's send limit.
    EXPECT_LT(r->max_gap_ms.load(), std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() / 2);
  }
}

// Whether this process has a thread of that name (/proc/self/task/*/comm).
bool has_thread_named(const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) return true;
  }
  return false;
}

// A large broadcast is split between two senders where the process may use
// more than one CPU: every page of both halves still gets the frames, the last
// one included, and a stalled page is dropped as before.
TEST(WsWorkers, LargeBroadcastSplitBetweenTwoSendersReachesEveryPage) {
  TestService ts([](ServiceOptions& o) { o.settings.ws_send_limit = 500ms; });
  Service& svc = *ts.svc;
  constexpr int kPages = 80;
  std::vector<std::unique_ptr<ReadingPage>> readers;
  for (int i = 0; i < kPages; ++i) readers.push_back(std::make_unique<ReadingPage>(svc.PORT));
  ASSERT_TRUE(wait_until([&] { return client_count(svc) == kPages; }));
  WsTestClient stalled(svc.PORT, 2048);
  stalled.send_raw(stalled.upgrade_request());
  ASSERT_TRUE(wait_until([&] { return client_count(svc) == kPages + 1; }));

  const std::string pad(1000, 'p');  // small: 80 readers keep up, even under TSan
  int64_t seq = 0;
  int after_drop = 0;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up && after_drop < 5) {
    ASSERT_TRUE(wait_until([&] {
      for (auto& r : readers)
        if (r->last.load() != seq - 1) return false;
      return true;
    }));
    json o = json::object();
    o["seq"] = seq++;
    o["pad"] = pad;
    svc.feed.bcast_q.push(std::make_shared<const std::string>(compact(o)));
    std::this_thread::sleep_for(5ms);  // the publishing pace, not a wait for a state
    if (client_count(svc) == kPages) ++after_drop;
  }
  ASSERT_EQ(after_drop, 5) << "the stalled page was never dropped";
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1) {
    EXPECT_TRUE(has_thread_named("ws-bcast-2")) << "the broadcast was not split";
  }
  // Every page, of either half, received frames up to the last one.
  EXPECT_TRUE(wait_until([&] {
    for (auto& r : readers)
      if (r->last.load() != seq - 1) return false;
    return true;
  }));
  for (auto& r : readers) {
    EXPECT_EQ(r->last.load(), seq - 1);
    EXPECT_GT(r->received.load(), 0);
  }
}

// The keep-alive worker with passes every 20 ms of real time, reading the fake clock.
class WsKeepAlive : public ::testing::Test {
 protected:
  TestService ts{[](ServiceOptions& o) { o.settings.keepalive_period = 20ms; }};
  Service& svc = *ts.svc;

  // A page that is registered once this returns.
  std::unique_ptr<WsTestClient> open_page(size_t pages_then) {
    auto c = std::make_unique<WsTestClient>(svc.PORT);
    EXPECT_EQ(c->upgrade().rfind("HTTP/1.1 101", 0), 0u);
    EXPECT_TRUE(wait_until([&] { return client_count(svc) == pages_then; }));
    return c;
  }
  // Reads up to the next keep-alive ping (an empty ping frame).
  static bool next_ping(WsTestClient& c) {
    while (auto f = c.read_frame())
      if (f->opcode == 9 && f->payload.empty()) return true;
    return false;
  }
};

TEST_F(WsKeepAlive, SilentPageDroppedAfterZombieThreshold) {
  auto silent = open_page(1);
  // Exactly at the threshold: pinged, not dropped.
  ts.clock->advance_ms(45000);
  ASSERT_TRUE(next_ping(*silent)) << "no ping";
  EXPECT_EQ(client_count(svc), 1u);

  // A page that answers stays; the silent one goes just past the threshold.
  auto lively = open_page(2);
  ts.clock->advance_ms(30000);
  ASSERT_TRUE(lively->send_frame(10, ""));
  ASSERT_TRUE(lively->send_frame(9, "sync"));
  for (;;) {
    auto f = lively->read_frame();
    ASSERT_TRUE(f);
    if (f->opcode == 10) break;
  }
  EXPECT_TRUE(silent->closed_within(5s));
  // The page is told why before its stream ends: a close frame with 1008, last.
  std::optional<test::WsFrameIn> last;
  while (auto f = silent->read_frame()) last = f;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->opcode, 8);
  EXPECT_EQ(last->payload, std::string("\x03\xf0", 2));
  EXPECT_TRUE(wait_until([&] { return client_count(svc) == 1; }));
  EXPECT_FALSE(lively->eof());
}

TEST_F(WsKeepAlive, CalendarClockStepsDoNotChangeActivityAges) {
  auto page = open_page(1);
  // An NTP sync an hour forward: the page is pinged at the next passes, not dropped.
  ts.clock->step_wall_ms(3'600'000);
  ASSERT_TRUE(next_ping(*page));
  ASSERT_TRUE(next_ping(*page));
  EXPECT_EQ(client_count(svc), 1u);
  // A step back does not hide a page that has gone silent: 46 s later it is dropped.
  ts.clock->step_wall_ms(-7'200'000);
  ts.clock->advance_ms(46'000);
  EXPECT_TRUE(page->closed_within(5s));
  EXPECT_TRUE(wait_until([&] { return client_count(svc) == 0; }));
}

TEST(WsWorkers, PayloadsWithoutPagesAreDropped) {
  TestService ts;
  Service& svc = *ts.svc;
  for (int i = 0; i < 10; ++i) {
    svc.feed.bcast_q.push(std::make_shared<const std::string>(R"({"old":)" + std::to_string(i) + "}"));
    ASSERT_TRUE(wait_until([&] { return svc.feed.bcast_q.size() == 0; }));
  }
  WsTestClient c(svc.PORT);
  ASSERT_EQ(c.upgrade().rfind("HTTP/1.1 101", 0), 0u);
  auto first = c.read_frame();
  ASSERT_TRUE(first);
  EXPECT_NE(first->payload.find("\"phase\": "), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return client_count(svc) == 1; }));
  svc.feed.bcast_q.push(std::make_shared<const std::string>(R"({"marker":1})"));
  for (;;) {
    auto f = c.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.find("\"old\""), std::string::npos);
    if (f->payload == R"({"marker":1})") break;
  }
}

}  // namespace
}  // namespace tavrin
