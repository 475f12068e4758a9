// What one peer on the network can hold of the service: connections per
// address, the descriptors kept for this machine's loopback, and the time a
// request head may take. 127.0.0.2 stands for a LAN peer: it is loopback to
// the system but not to the service.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "support/test_support.h"

namespace tavrin {
namespace {

using test::RawClient;
using test::TestService;
using test::wait_until;
using namespace std::chrono_literals;

int status_of(const std::string& response) {
  return response.size() >= 12 ? std::stoi(response.substr(9, 3)) : 0;
}

// A ping on a new connection from `source` (nullptr: 127.0.0.1), with the
// token a LAN device carries. The connection is handed back open, for the
// test to hold.
std::unique_ptr<RawClient> ping_from(const Service& svc, const char* source, int& status) {
  auto c = std::make_unique<RawClient>(svc.PORT, false, source);
  c->send("GET /api/ping?tok=" + svc.control_token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.PORT) +
          "\r\n\r\n");
  status = status_of(c->read_response());
  return c;
}

TEST(ConnectionLimits, OnePeerAtItsCapLeavesLoopbackAnswering) {
  TestService ts([](ServiceOptions& o) { o.settings.connections_per_peer = 4; });
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    int status = 0;
    held.push_back(ping_from(*ts.svc, "127.0.0.2", status));
    ASSERT_EQ(status, 200) << "connection " << i;
  }
  // At the cap, a further connection from that address is closed unanswered...
  int status = 0;
  auto refused = ping_from(*ts.svc, "127.0.0.2", status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(refused->closed_within(5s));
  // ...while this machine, and another address, still get through.
  std::vector<std::unique_ptr<RawClient>> local;
  for (int i = 0; i < 8; ++i) {
    local.push_back(ping_from(*ts.svc, nullptr, status));
    EXPECT_EQ(status, 200) << "loopback " << i;
  }
  ping_from(*ts.svc, "127.0.0.3", status);
  EXPECT_EQ(status, 200);
  // A connection that ends frees its place.
  held.pop_back();
  ASSERT_TRUE(wait_until([&] {
    int s = 0;
    auto again = ping_from(*ts.svc, "127.0.0.2", s);
    if (s == 200) held.push_back(std::move(again));
    return s == 200;
  }));
}

size_t open_descriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(ConnectionLimits, DescriptorReserveIsKeptForLoopback) {
  TestService ts([](ServiceOptions& o) {
    o.settings.connections_per_peer = 10000;
    o.settings.loopback_fd_reserve = 24;
  });
  // A low soft limit, set after start-up (which raised it): about 60 free.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = open_descriptors() + 60;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};

  // The peer fills what is outside the reserve (each connection costs two
  // descriptors here: the client's and the service's) and is then refused.
  std::vector<std::unique_ptr<RawClient>> held;
  bool was_refused = false;
  for (int i = 0; i < 60 && !was_refused; ++i) {
    int status = 0;
    auto c = ping_from(*ts.svc, "127.0.0.2", status);
    if (status == 200) held.push_back(std::move(c));
    else was_refused = true;
  }
  ASSERT_TRUE(was_refused);
  EXPECT_GT(held.size(), 5u);
  // Loopback still gets through, several times over.
  std::vector<std::unique_ptr<RawClient>> local;
  for (int i = 0; i < 4; ++i) {
    int status = 0;
    local.push_back(ping_from(*ts.svc, nullptr, status));
    EXPECT_EQ(status, 200) << "loopback " << i;
  }
}

TEST(ConnectionLimits, HeadTimeLimitSparesIdleConnections) {
  TestService ts([](ServiceOptions& o) { o.settings.request_head_time = 300ms; });
  const int port = ts.svc->PORT;
  const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  RawClient idle(port);  // connected, sends nothing yet
  RawClient answered(port);
  ASSERT_TRUE(answered.send(ping));
  ASSERT_EQ(status_of(answered.read_response()), 200);  // now idle between requests
  RawClient slow(port);
  ASSERT_TRUE(slow.send("GET /api/ping HTTP/1.1\r\nHost: 127.0"));
  // A head begun and not ended: 408, then the connection closes.
  const std::string r = slow.read_response(10s);
  EXPECT_EQ(status_of(r), 408) << r;
  EXPECT_TRUE(slow.closed_within(5s));
  // Longer than the head limit has passed: idle connections are still served.
  ASSERT_TRUE(idle.send(ping));
  EXPECT_EQ(status_of(idle.read_response()), 200);
  ASSERT_TRUE(answered.send(ping));
  EXPECT_EQ(status_of(answered.read_response()), 200);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A body is bounded in time as a head is: one that stops short of its
// length is answered 408 and its connection ends, whether it is read (POST)
// or thrown away (GET); one that arrives in time is served.
TEST(ConnectionLimits, BodyTimeLimit) {
  TestService ts([](ServiceOptions& o) { o.settings.request_body_time = 300ms; });
  const std::string P = std::to_string(ts.svc->PORT);
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"POST body short of its length", "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1:" + P + "\r\nContent-Length: 100\r\n\r\n",
       R"({"action":)", 408},
      {"GET body short of its length", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + P + "\r\nContent-Length: 50\r\n\r\n",
       "xx", 408},
      {"POST body whole", "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1:" + P + "\r\nContent-Length: 17\r\n\r\n",
       R"({"action":"stop"})", 403},  // read whole and answered: refused for want of the token
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(ts.svc->PORT, false, "127.0.0.2");
    ASSERT_TRUE(client.send(c.head + c.body));
    const std::string r = client.read_response(10s);
    EXPECT_EQ(status_of(r), c.status) << r;
    if (c.status == 408) EXPECT_TRUE(client.closed_within(5s));
  }
  // The same whole body from this machine is served.
  RawClient local(ts.svc->PORT);
  ASSERT_TRUE(local.send(cases[2].head + cases[2].body));
  EXPECT_EQ(status_of(local.read_response()), 200);
}

// The cap on all LAN connections together: the configured maximum, lowered
// to what the system's thread headroom leaves above the loopback reserve.
TEST(ConnectionLimits, TotalLanCapFollowsTheThreadHeadroom) {
  struct Case {
    int64_t headroom;  // < 0: no limit known
    int64_t reserve;
    size_t max;
    size_t cap;
  };
  const Case cases[] = {{-1, 128, 2048, 2048}, {3000, 128, 2048, 2048}, {1000, 128, 2048, 872},
                        {100, 128, 2048, 0},   {40, 32, 64, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headroom);
    TestService ts([&](ServiceOptions& o) {
      o.settings.loopback_thread_reserve = c.reserve;
      o.settings.lan_connections_max = c.max;
      o.settings.thread_headroom_override = c.headroom < 0 ? 1'000'000'000 : c.headroom;
    });
    EXPECT_EQ(ts.svc->lan_connection_cap(), c.cap);
  }
}

// LAN peers from several addresses fill the total cap, each below its own
// per-address cap; the next one is closed unanswered, while this machine's
// loopback requests still answer; a connection that ends frees its place.
TEST(ConnectionLimits, TotalLanCapLeavesLoopbackAnswering) {
  TestService ts([](ServiceOptions& o) {
    o.settings.thread_headroom_override = 40;
    o.settings.loopback_thread_reserve = 32;
  });
  ASSERT_EQ(ts.svc->lan_connection_cap(), 8u);
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    int status = 0;
    held.push_back(ping_from(*ts.svc, sources[i % 4], status));
    ASSERT_EQ(status, 200) << "LAN connection " << i;
  }
  int status = 0;
  auto refused = ping_from(*ts.svc, "127.0.0.6", status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(refused->closed_within(5s));
  std::vector<std::unique_ptr<RawClient>> local;
  for (int i = 0; i < 16; ++i) {
    local.push_back(ping_from(*ts.svc, nullptr, status));
    EXPECT_EQ(status, 200) << "loopback " << i;
  }
  held.erase(held.begin());
  ASSERT_TRUE(wait_until([&] {
    int s = 0;
    auto again = ping_from(*ts.svc, "127.0.0.6", s);
    if (s == 200) held.push_back(std::move(again));
    return s == 200;
  }));
}

}  // namespace
}  // namespace tavrin
