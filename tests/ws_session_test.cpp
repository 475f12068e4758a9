// Page sessions against an in-process Service, with raw bytes over loopback:
// the upgrade, the first snapshot, the session's answers, the registries and
// the connection report.
#include <gtest/gtest.h>

#include "live/ws_workers.h"
#include "match/engine.h"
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

// Sessions start and end on the service's side at their own pace, so tests poll this through
// wait_until instead of reading it once.
size_t client_count(Service& svc) {
  MutexLock g(svc.ws->ws_lock);
  return svc.ws->ws_clients.size();
}

// The only registered page (the tests open one at a time).
const PageConnection* only_page(Service& svc) {
  // The pointer does not own the page. The tests use it as the key for the registries below, and
  // it is null unless exactly one page is registered.
  MutexLock g(svc.ws->ws_lock);
  return svc.ws->ws_clients.size() == 1 ? svc.ws->ws_clients.begin()->get() : nullptr;
}

double activity_of(Service& svc, const PageConnection* p) {
  MutexLock g(svc.ws->ws_lock);
  auto it = svc.ws->ws_last_activity.find(p);
  // -1.0 stands for a page without an entry, which no expected time in these tests equals.
  return it == svc.ws->ws_last_activity.end() ? -1.0 : it->second;
}

std::string category_of(Service& svc, const PageConnection* p) {
  MutexLock g(svc.ws->ws_lock);
  auto it = svc.ws->ws_client_category.find(p);
  // A page that has not registered has no entry and reads as an empty string.
  return it == svc.ws->ws_client_category.end() ? "" : it->second;
}

double last_seen(Service& svc, const std::string& cat) {
  MutexLock g(svc.ws->ws_lock);
  // at() throws for an unknown category, so this also relies on the known ones being present
  // before any page registers; they then read 0.0.
  return svc.ws->ws_category_last_seen.at(cat);
}

// GoogleTest builds a new fixture for each test, so each starts with its own service and empty
// registries. A test that opens several pages must wait for the count to fall to 0 before the next
// open_page, which expects exactly one.
class WsSession : public ::testing::Test {
 protected:
  // Opens a page and consumes its first snapshot and its device id.
  std::unique_ptr<WsTestClient> open_page() {
    auto c = std::make_unique<WsTestClient>(svc().PORT);
    std::string head = c->upgrade();
    // rfind with position 0 can match only at the start, which makes it a prefix test. EXPECT is
    // used because ASSERT cannot leave a function that returns a value.
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    auto first = c->read_frame();
    EXPECT_TRUE(first && first->opcode == 1);
    auto device = c->read_frame();
    EXPECT_TRUE(device && device->payload.rfind(R"({"action":"device","device":")", 0) == 0);
    // The handshake can be answered before the page is in the registry, and only_page would then
    // return null.
    EXPECT_TRUE(wait_until([&] { return client_count(svc()) == 1; }));
    return c;
  }
  // The next frame that is not a broadcast snapshot (the tick loop publishes
  // on its own).
  std::optional<test::WsFrameIn> next_reply(WsTestClient& c) {
    for (;;) {
      auto f = c.read_frame();
      // The end of the connection comes back as an empty optional, so callers can also use this to
      // check that nothing more follows.
      if (!f || f->opcode != 1 || f->payload.rfind("{\"phase\"", 0) != 0) return f;
    }
  }
  // A ws ping answered proves that every frame sent before it was handled.
  void barrier(WsTestClient& c) {
    // Frames of one connection are handled in order, and a ping is no activity, so the barrier
    // does not disturb the times under test. It discards whatever arrives before its pong,
    // including replies. A failing ASSERT in here leaves this helper but not the calling test.
    ASSERT_TRUE(c.send_frame(9, "sync"));
    for (;;) {
      auto f = c.read_frame();
      ASSERT_TRUE(f) << "no pong";
      if (f->opcode == 10 && f->payload == "sync") return;
    }
  }
  Service& svc() { return *ts.svc; }
  TestService ts;
};

TEST_F(WsSession, UpgradeHeadAndFirstSnapshotSpacedThenCompact) {
  // Connects by hand, because open_page would consume the very head and frames examined here.
  WsTestClient c(svc().PORT);
  const std::string head = c.upgrade();
  // Status line, Server and Date, then the upgrade headers in their order, no length.
  ASSERT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\nServer: ", 0), 0u) << head;
  const size_t date = head.find("\r\nDate: ");
  ASSERT_NE(date, std::string::npos);
  // The date changes from run to run, so the exact comparison starts behind it. The + 2 steps over
  // the line break before "Date", or find would return that one again.
  const size_t after_date = head.find("\r\n", date + 2);
  // This accept value is the one RFC 6455 gives for its sample key, dGhlIHNhbXBsZSBub25jZQ==.
  EXPECT_EQ(head.substr(after_date),
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");

  auto first = c.read_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, 1);
  auto obj = parse_json_object(first->payload);
  ASSERT_TRUE(obj);
  // Parsing the payload and writing it again must give the same bytes, which pins the spacing. The
  // search after it makes sure that this style does put a space behind the colon.
  EXPECT_EQ(first->payload, spaced(*obj));
  EXPECT_NE(first->payload.find("\": "), std::string::npos);
  // Then the page's own device id, one per session.
  auto device = c.read_frame();
  ASSERT_TRUE(device);
  auto d = parse_json_object(device->payload);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["action"], "device");
  EXPECT_EQ((*d)["device"].get<std::string>().size(), 8u);
  EXPECT_TRUE(svc().known_device_id((*d)["device"]));

  // The page must be registered before the push, or the broadcast could go out without it and the
  // loop below would not see its own snapshot.
  ASSERT_TRUE(wait_until([&] { return client_count(svc()) == 1; }));
  const std::string pub = compact(snapshot(svc()));
  svc().feed.bcast_q.push(std::make_shared<const std::string>(pub));
  // Every later frame (ours, or the tick loop's own) is compact.
  for (;;) {
    auto next = c.read_frame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->opcode, 1);
    auto o = parse_json_object(next->payload);
    ASSERT_TRUE(o);
    EXPECT_EQ(next->payload, compact(*o));
    // The loop passes only once our own snapshot has arrived; if the connection ends first, the
    // ASSERT on next fails.
    if (next->payload == pub) break;
  }
}

TEST_F(WsSession, UpgradeVariants) {
  const int port = svc().PORT;
  {  // Upgrade compared without case; an own Origin is named back.
    WsTestClient c(port);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // Written out by hand to set the case of the Upgrade value and the order of the headers.
    c.send_raw("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nOrigin: " + origin +
               "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const std::string head = c.read_until("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nAccess-Control-Allow-Origin: " + origin +
                        "\r\n\r\n"),
              std::string::npos)
        << head;
  }
  {  // No key: 400.
    WsTestClient c(port);
    c.send_raw("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_EQ(c.read_until("\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  }
  {  // A foreign page's origin from this machine: 403, no handshake.
    WsTestClient c(port);
    const std::string head = c.upgrade("Origin: http://evil.example\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Accept"), std::string::npos);
  }
  // The page accepted in the first block must be gone once its client is, and the refused requests
  // must leave none behind.
  EXPECT_TRUE(wait_until([&] { return client_count(svc()) == 0; }));
}

TEST_F(WsSession, CloseIsEchoedWithTheCodeOnly) {
  struct Case {
    std::string payload;
    std::string reply;
  };
  // 03 E8 is 1000, returned without its reason text. One byte is too short for a code, and 03 ED
  // is 1005, which must not appear in a frame, so both get 03 EA, 1002. An empty close gets an
  // empty one. In the replies, 88 is the final bit with opcode 8, followed by the length.
  const Case cases[] = {{std::string("\x03\xE8goodbye", 9), std::string("\x88\x02\x03\xE8", 4)},
                        {std::string("\x03", 1), std::string("\x88\x02\x03\xEA", 4)},
                        {std::string("\x03\xED", 2), std::string("\x88\x02\x03\xEA", 4)},
                        {"", std::string("\x88\x00", 2)}};
  for (const Case& k : cases) {
    auto c = open_page();
    ASSERT_TRUE(c->send_frame(8, k.payload));
    EXPECT_TRUE(c->closed_within(5s));
    // The service has already closed by now, but the frame it sent before that can still be read.
    auto reply = next_reply(*c);
    ASSERT_TRUE(reply);
    // Encoded again so that the comparison covers opcode, length and payload as they were on the
    // wire.
    EXPECT_EQ(ws_encode_frame(reply->opcode, reply->payload), k.reply);
    EXPECT_FALSE(next_reply(*c));
    // Needed before the next round, since open_page expects its own page to be the sole one.
    EXPECT_TRUE(wait_until([&] { return client_count(svc()) == 0; }));
    MutexLock g(svc().ws->ws_lock);
    EXPECT_TRUE(svc().ws->ws_last_activity.empty());
  }
}

TEST_F(WsSession, PingsAndPongs) {
  auto c = open_page();
  const PageConnection* p = only_page(svc());
  const double t0 = activity_of(svc(), p);
  // The service runs on the test's clock, so the times below can be compared exactly.
  ts.clock->advance_ms(7000);

  // A ws ping is answered with its payload and is no activity.
  ASSERT_TRUE(c->send_frame(9, "abc\x01\xff"));
  auto pong = next_reply(*c);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "abc\x01\xff");
  // No barrier is needed: the pong itself shows that the ping was handled.
  EXPECT_EQ(activity_of(svc(), p), t0);

  // {"action":"ping"} gets exactly {"action":"pong"}, and is activity.
  ASSERT_TRUE(c->send_frame(1, R"({"action":"ping"})"));
  auto text = next_reply(*c);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->opcode, 1);
  EXPECT_EQ(text->payload, R"({"action":"pong"})");
  // 7000 ms were added after t0, so the new time is t0 + 7.0. Had the ws ping counted, the check
  // before this message would already have failed.
  EXPECT_EQ(activity_of(svc(), p), t0 + 7.0);

  // A pong from the page is activity.
  ts.clock->advance_ms(1000);
  ASSERT_TRUE(c->send_frame(10, ""));
  // A pong gets no answer, so only a later ping can tell that it has been handled.
  barrier(*c);
  EXPECT_EQ(activity_of(svc(), p), t0 + 8.0);
}

TEST_F(WsSession, OverlongControlFramesEndTheSession) {
  for (int opcode : {9, 10, 8}) {
    auto c = open_page();
    // 125 bytes is the most a control frame may carry. Sending that first shows that the session
    // ends because of the length, not because of the ping.
    ASSERT_TRUE(c->send_frame(9, std::string(125, 'p')));
    auto pong = next_reply(*c);
    ASSERT_TRUE(pong) << "125 bytes are answered";
    EXPECT_EQ(pong->payload.size(), 125u);
    ASSERT_TRUE(c->send_frame(opcode, std::string(5000, 'p')));
    // Closed with 1002, without a pong or a close frame echoing the payload.
    EXPECT_TRUE(c->closed_within(5s)) << "opcode " << opcode;
    auto reply = next_reply(*c);
    ASSERT_TRUE(reply) << "opcode " << opcode;
    // 03 EA is 1002. The comparison covers the whole frame, so none of the 5000 bytes may come
    // back with it.
    EXPECT_EQ(ws_encode_frame(reply->opcode, reply->payload), std::string("\x88\x02\x03\xEA", 4)) << "opcode " << opcode;
    EXPECT_TRUE(wait_until([&] { return client_count(svc()) == 0; })) << "opcode " << opcode;
  }
}

TEST_F(WsSession, EmptyTextAndOtherOpcodesAreNoActivity) {
  auto c = open_page();
  const PageConnection* p = only_page(svc());
  const double t0 = activity_of(svc(), p);
  // Time moves on before anything is sent, so a wrongly counted frame would show as t0 + 10.0.
  ts.clock->advance_ms(10000);
  ASSERT_TRUE(c->send_frame(1, ""));
  ASSERT_TRUE(c->send_frame(2, ""));
  barrier(*c);
  EXPECT_EQ(activity_of(svc(), p), t0);
  // Text that is no JSON object is still activity, and otherwise ignored.
  ASSERT_TRUE(c->send_frame(1, "[1,2]"));
  ASSERT_TRUE(c->send_frame(2, "\xff\xfe binary, not JSON"));
  barrier(*c);
  // Both frames carry a payload, and that alone makes them activity; whether it parses does not
  // matter.
  EXPECT_EQ(activity_of(svc(), p), t0 + 10.0);
  EXPECT_EQ(client_count(svc()), 1u);
}

TEST_F(WsSession, RegisterExactCategoriesOnly) {
  auto c = open_page();
  const PageConnection* p = only_page(svc());
  // Wrong case, no category at all, and a list in place of a string: a category must be a string
  // that matches exactly.
  for (const char* wrong : {R"({"action":"register","category":"LAN"})", R"({"action":"register","category":"Local"})",
                            R"({"action":"register"})", R"({"action":"register","category":["lan"]})"})
    ASSERT_TRUE(c->send_frame(1, wrong));
  barrier(*c);
  EXPECT_EQ(category_of(svc(), p), "");
  // These messages are activity too, but a page without a category has none to refresh, so the
  // times stay at 0.0.
  EXPECT_EQ(last_seen(svc(), "lan"), 0.0);
  EXPECT_EQ(last_seen(svc(), "local"), 0.0);

  ASSERT_TRUE(c->send_frame(1, R"({"action":"register","category":"lan"})"));
  barrier(*c);
  EXPECT_EQ(category_of(svc(), p), "lan");
  const double lan_t = last_seen(svc(), "lan");
  EXPECT_GT(lan_t, 0.0);

  // A second register replaces the category. The message itself was still
  // heard from a "lan" page; from then on "lan" keeps that time.
  ts.clock->advance_ms(3000);
  ASSERT_TRUE(c->send_frame(1, R"({"action":"register","category":"tunnel"})"));
  barrier(*c);
  EXPECT_EQ(category_of(svc(), p), "tunnel");
  // Both times are lan_t + 3.0 because activity is booked under the old category before the
  // message is applied. With the order reversed, "lan" would still show lan_t.
  EXPECT_EQ(last_seen(svc(), "lan"), lan_t + 3.0);
  EXPECT_EQ(last_seen(svc(), "tunnel"), lan_t + 3.0);

  // Activity of a categorised page refreshes its own category's time only.
  ts.clock->advance_ms(2000);
  ASSERT_TRUE(c->send_frame(10, ""));
  barrier(*c);
  EXPECT_EQ(last_seen(svc(), "tunnel"), lan_t + 5.0);
  // A pong 2 s later moves "tunnel" to lan_t + 5.0, while "lan", which the page has left, stays at
  // 3.0.
  EXPECT_EQ(last_seen(svc(), "lan"), lan_t + 3.0);
}

TEST_F(WsSession, BinaryStartActsLikeText) {
  auto c = open_page();
  ASSERT_TRUE(c->send_frame(2, R"({"action":"start"})"));
  // A start has no reply of its own to wait for, so the match state is polled.
  EXPECT_TRUE(wait_until([&] {
    return svc().match->with_state([&](MatchState& st) {
      return st.phase == Phase::Running;
    });
  }));
}

TEST_F(WsSession, ConnectionReportBeforeAndAfterLanPageEnds) {
  // A category not heard from reports null, not a number, so a reader must handle both.
  const std::string never = R"({"connected":false,"lastSeenAgo":null})";
  EXPECT_EQ(compact(svc().ws->connection_report(svc().clock->wall_s())),
            "{\"local\":" + never + ",\"lan\":" + never + ",\"tunnel\":" + never + "}");

  auto c = open_page();
  ASSERT_TRUE(c->send_frame(1, R"({"action":"register","category":"lan"})"));
  barrier(*c);
  EXPECT_EQ(compact(svc().ws->connection_report(svc().clock->wall_s())["lan"]), R"({"connected":true,"lastSeenAgo":0.0})");
  ts.clock->advance_ms(12340);
  // 12340 ms is 12.34 s, reported with one decimal as 12.3.
  EXPECT_EQ(compact(svc().ws->connection_report(svc().clock->wall_s())["lan"]), R"({"connected":true,"lastSeenAgo":12.3})");
  // The snapshot carries the same report.
  EXPECT_EQ(compact(snapshot(svc())["connStatus"]["lan"]), R"({"connected":true,"lastSeenAgo":12.3})");

  ASSERT_TRUE(c->send_frame(8, "\x03\xE8"));
  ASSERT_TRUE(c->closed_within(5s));
  ASSERT_TRUE(wait_until([&] { return client_count(svc()) == 0; }));
  // The page is gone but its category keeps the time. The value is still 12.3, so the close frame
  // did not count as activity.
  EXPECT_EQ(compact(svc().ws->connection_report(svc().clock->wall_s())["lan"]), R"({"connected":false,"lastSeenAgo":12.3})");
  ts.clock->advance_ms(4660);
  // 12.34 + 4.66 s makes 17.0: the age is taken from the unrounded time.
  EXPECT_EQ(compact(svc().ws->connection_report(svc().clock->wall_s())["lan"]), R"({"connected":false,"lastSeenAgo":17.0})");
  EXPECT_EQ(compact(svc().ws->connection_report(svc().clock->wall_s())["local"]), never);
}

TEST(WsSessionBound, FrameOverTheBoundEndsTheSessionWith1009) {
  // A small bound, so that a 1024-byte message reaches it exactly.
  TestService ts([](ServiceOptions& o) { o.settings.ws_max_payload = 1024; });
  Service& svc = *ts.svc;
  WsTestClient c(svc.PORT);
  ASSERT_EQ(c.upgrade().rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_TRUE(c.read_frame());
  ASSERT_TRUE(wait_until([&] { return client_count(svc) == 1; }));
  // Exactly the bound is accepted.
  ASSERT_TRUE(c.send_frame(1, std::string(1024, ' ')));
  // 1024 spaces are no JSON object and get no answer, so a ping has to show that the session
  // survived them.
  ASSERT_TRUE(c.send_frame(9, "still"));
  std::optional<test::WsFrameIn> pong;
  // Skips text frames, among them the device id, which has not been read yet at this point.
  do pong = c.read_frame();
  while (pong && pong->opcode == 1);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "still");
  // One byte more: only the header is needed for the verdict.
  ASSERT_TRUE(c.send_raw(std::string("\x81\xFE\x04\x01", 4)));
  // The four bytes just sent are a header alone: 81 is a final text frame, FE the mask bit with a
  // 16-bit length to follow, and 04 01 that length, 1025. Neither mask nor payload is ever sent,
  // so a service that waited for them would not close in time.
  EXPECT_TRUE(c.closed_within(5s));
  // Snapshots the tick loop may have published, then the close frame with 1009.
  std::optional<test::WsFrameIn> last;
  while (auto f = c.read_frame()) last = f;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->opcode, 8);
  // 03 F1 is 1009, message too big.
  EXPECT_EQ(last->payload, std::string("\x03\xf1", 2));
  EXPECT_TRUE(wait_until([&] { return client_count(svc) == 0; }));
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A page that sends its first frame in the same segment as the upgrade
// request: the frame is not lost between the request reader and the session.
TEST(WsSessionStart, FrameSentWithTheUpgradeRequestIsRead) {
  test::TestService ts;
  test::WsTestClient c(ts.svc->PORT);
  // Request and frame go out in one send, so the service may receive the frame's bytes along with
  // the request and must hand them on to the session.
  ASSERT_TRUE(c.send_raw(c.upgrade_request() + test::WsTestClient::masked(9, "early")));
  ASSERT_EQ(c.read_until("\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
  for (;;) {
    auto f = c.read_frame();
    // If the early frame were dropped, no pong would come, and the loop would end here once no
    // more frames can be read.
    ASSERT_TRUE(f) << "no pong for the early ping";
    if (f->opcode == 10) {
      EXPECT_EQ(f->payload, "early");
      break;
    }
  }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

using Client = test::WsTestClient;

// Frame sequences a page sends, with what must come of them: whether the
// action they carry is applied, and the close code the service answers with
// (0: the session goes on). Each case runs against a fresh service.
TEST(WsSessionFrames, SequencesAppliedOrFailedWithTheirCode) {
  const std::string start = R"({"action":"start"})";
  // Sent twice as two fragments, 1200 KiB together, so the bound has to hold for the assembled
  // message and not just for a single frame.
  const std::string big(600 * 1024, ' ');
  struct Case {
    const char* name;
    std::string bytes;
    bool applied;
    int close_code;
  };
  // After opcode and payload, frame() takes the final bit, whether to mask, and the reserved bits,
  // where 4 is RSV1. The message near the bound adds up to 25 + 2 + 2 * (bound / 2 - 64) bytes,
  // 101 below an even bound. In the split UTF-8 case, E2 82 opens a three-byte character and the
  // next fragment goes on with a quote. Failing cases carry a start action wherever they can, so
  // that wrongly accepting the sequence would show.
  const std::vector<Case> cases = {
      {"whole text", Client::frame(1, start, true), true, 0},
      {"text in two fragments", Client::frame(1, start.substr(0, 5), false) + Client::frame(0, start.substr(5), true),
       true, 0},
      {"fragments with a ping between",
       Client::frame(1, start.substr(0, 5), false) + Client::frame(9, "p", true) + Client::frame(0, start.substr(5), true),
       true, 0},
      {"binary in three fragments",
       Client::frame(2, "{\"act", false) + Client::frame(0, "ion\":\"st", false) + Client::frame(0, "art\"}", true), true, 0},
      {"fragments of a message near the bound",
       Client::frame(1, R"({"action":"start","pad":")" + std::string(kActionMessageMaxBytes / 2 - 64, ' '), false) +
           Client::frame(0, std::string(kActionMessageMaxBytes / 2 - 64, ' ') + "\"}", true),
       true, 0},
      {"unmasked", Client::frame(1, start, true, false), false, 1002},
      {"RSV1 set", Client::frame(1, start, true, true, 4), false, 1002},
      {"reserved opcode", Client::frame(3, start, true), false, 1002},
      {"continuation first", Client::frame(0, start, true), false, 1002},
      {"text inside a fragmented message",
       Client::frame(1, start.substr(0, 5), false) + Client::frame(1, start, true), false, 1002},
      {"fragmented ping", Client::frame(9, "a", false) + Client::frame(1, start, true), false, 1002},
      {"not UTF-8", Client::frame(1, "{\"action\":\"start\",\"x\":\"\xff\"}", true), false, 1007},
      {"not UTF-8 across fragments",
       Client::frame(1, "{\"action\":\"start\",\"x\":\"\xe2\x82", false) + Client::frame(0, "\"}", true), false, 1007},
      {"message over the bound", Client::frame(1, big, false) + Client::frame(0, big, true), false, 1009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, as a match started by one case would still be running in the
    // next.
    test::TestService ts;
    Service& svc = *ts.svc;
    Client page(svc.PORT);
    ASSERT_EQ(page.upgrade().rfind("HTTP/1.1 101", 0), 0u);
    ASSERT_TRUE(page.read_frame());
    ASSERT_TRUE(page.send_raw(c.bytes));
    if (c.close_code == 0) {
      // A ping answered after the sequence: everything before it was handled.
      ASSERT_TRUE(page.send_frame(9, "sync"));
      std::optional<test::WsFrameIn> f;
      // Stops at our own pong, at a close frame or at the end of the connection. The payload is
      // compared because one case sends a ping of its own, whose pong must not end the wait.
      do f = page.read_frame();
      while (f && !(f->opcode == 10 && f->payload == "sync") && f->opcode != 8);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, 10) << "the session ended";
    } else {
      EXPECT_TRUE(page.closed_within(5s));
      std::optional<test::WsFrameIn> last;
      while (auto f = page.read_frame()) last = f;
      ASSERT_TRUE(last);
      EXPECT_EQ(last->opcode, 8);
      EXPECT_EQ(last->payload, ws_close_payload(c.close_code));
    }
    // No polling here: the pong or the close has shown that the sequence is dealt with, so the
    // phase must already be right.
    svc.match->with_state([&](MatchState& st) {
      EXPECT_EQ(st.phase == Phase::Running, c.applied);
    });
  }
}

// Upgrade requests, with the answer each must get.
TEST(WsSessionFrames, HandshakeVariants) {
  test::TestService ts;
  const int port = ts.svc->PORT;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  // Callers end each header with a line break, so the last one added here forms the blank line
  // that closes the request.
  auto req = [&](const std::string& version, const std::string& headers) {
    return "GET /ws " + version + "\r\n" + host + headers + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The short key has 20 base64 characters without padding, which is 15 bytes where 16 are
  // required. A wrong Upgrade value gives 404 and not 400, since such a request does not count as
  // a handshake at all.
  const std::vector<Case> cases = {
      {"as a browser sends it", req("HTTP/1.1", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + v13), 101},
      {"tokens in any case, Connection a list",
       req("HTTP/1.1", "Upgrade: WEBSOCKET\r\nConnection: keep-alive, upgrade\r\n" + key + v13), 101},
      {"version 8", req("HTTP/1.1", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 8\r\n"),
       426},
      {"no version", req("HTTP/1.1", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key), 400},
      {"key of 15 bytes",
       req("HTTP/1.1", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\n" + v13), 400},
      {"key not base64",
       req("HTTP/1.1", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25j!Q==\r\n" + v13),
       400},
      {"no key", req("HTTP/1.1", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + v13), 400},
      {"Connection without upgrade", req("HTTP/1.1", "Upgrade: websocket\r\nConnection: keep-alive\r\n" + key + v13), 400},
      {"no Connection", req("HTTP/1.1", "Upgrade: websocket\r\n" + key + v13), 400},
      {"HTTP/1.0", req("HTTP/1.0", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + v13), 400},
      {"Upgrade other than websocket", req("HTTP/1.1", "Upgrade: h2c\r\nConnection: Upgrade\r\n" + key + v13), 404},
  };
  for (const Case& c : cases) {
    Client cl(port);
    ASSERT_TRUE(cl.send_raw(c.request));
    const std::string head = cl.read_until("\r\n\r\n");
    // "HTTP/1.1 " has 9 characters and the status 3, hence 12. The HTTP/1.0 request is also
    // answered with an HTTP/1.1 status line.
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << "\n" << head;
    // A 426 must name the version the service does speak, so that the client can try again with
    // it.
    if (c.status == 426) { EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << head; }
    if (c.status != 101) { EXPECT_EQ(head.find("Sec-WebSocket-Accept"), std::string::npos) << c.name; }
  }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(WsSessionFrames, AStoppingServiceSaysGoingAway) {
  test::TestService ts;
  test::WsTestClient page(ts.svc->PORT);
  ASSERT_EQ(page.upgrade().rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_TRUE(page.read_frame());
  // The page has to be registered before the stop, so that it is there to be told.
  ASSERT_TRUE(test::wait_until([&] { return ts.svc->ws->page_count() == 1; }));
  ts.svc->stop();
  EXPECT_TRUE(page.closed_within(std::chrono::seconds(5)));
  std::optional<test::WsFrameIn> last;
  while (auto f = page.read_frame()) last = f;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->opcode, 8);
  // 1001 means going away, which tells a page that the service ended the session on purpose and
  // not over an error. Snapshots may come before it, so the last frame counts.
  EXPECT_EQ(last->payload, ws_close_payload(1001));
}

}  // namespace
}  // namespace tavrin
