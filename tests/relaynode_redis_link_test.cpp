// The relay node's Redis link against a small stand-in Redis on loopback
// (PING, AUTH, SUBSCRIBE, PUBLISH): a snapshot channel published faster than
// the link sends, or received faster than the node takes, costs one waiting
// message per room and always ends on the newest; announcements and actions
// keep every message, in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relaynode/redis_link.h"
#include "relaynode/resp.h"
#include "support/test_support.h"
#include "util/mutex.h"

using namespace tavrin;
using namespace tavrin::relaynode;
using tavrin::test::send_bytes;
using tavrin::test::wait_until;

namespace {

std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

// Answers PING and AUTH, acknowledges SUBSCRIBE, records every PUBLISH, and can
// push messages to the connections that subscribed.
class FakeRedis {
 public:
  FakeRedis() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 16) != 0) std::abort();
    socklen_t sl = sizeof sa;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &sl);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        MutexLock g(mu_);
        fds_.push_back(fd);
        readers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~FakeRedis() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    acceptor_.join();
    std::vector<std::thread> readers;
    {
      MutexLock g(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      readers.swap(readers_);
    }
    for (auto& t : readers) t.join();
    MutexLock g(mu_);
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }

  std::vector<std::pair<std::string, std::string>> published() {
    MutexLock g(mu_);
    return published_;
  }
  // A pub/sub message to every connection that subscribed to `channel`.
  void push(const std::string& channel, const std::string& payload) {
    std::vector<int> to;
    {
      MutexLock g(mu_);
      to = subscribers_[channel];
    }
    const std::string m = "*3\r\n" + bulk("message") + bulk(channel) + bulk(payload);
    for (int fd : to) send_bytes(fd, m);
  }
  size_t subscribers(const std::string& channel) {
    MutexLock g(mu_);
    return subscribers_[channel].size();
  }

 private:
  void serve(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r <= 0) return;
      buf.append(chunk, static_cast<size_t>(r));
      size_t pos = 0;
      for (;;) {
        RespValue v;
        size_t used = 0;
        if (resp_parse(std::string_view(buf).substr(pos), v, used) != RespParse::Ok) break;
        pos += used;
        if (v.type != RespValue::Array || v.items.empty()) continue;
        const std::string& cmd = v.items[0].str;
        std::string reply;
        if (cmd == "PING") {
          reply = "+PONG\r\n";
        } else if (cmd == "AUTH") {
          reply = "+OK\r\n";
        } else if (cmd == "SUBSCRIBE") {
          MutexLock g(mu_);
          for (size_t i = 1; i < v.items.size(); ++i) {
            subscribers_[v.items[i].str].push_back(fd);
            reply += "*3\r\n" + bulk("subscribe") + bulk(v.items[i].str) + ":" + std::to_string(i) + "\r\n";
          }
        } else if (cmd == "PUBLISH" && v.items.size() == 3) {
          MutexLock g(mu_);
          published_.emplace_back(v.items[1].str, v.items[2].str);
          reply = ":0\r\n";
        }
        if (!reply.empty()) send_bytes(fd, reply);
      }
      buf.erase(0, pos);
    }
  }

  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  Mutex mu_;
  std::vector<int> fds_ GUARDED_BY(mu_);
  std::vector<std::thread> readers_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> published_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<int>> subscribers_ GUARDED_BY(mu_);
};

struct LinkFixture : ::testing::Test {
  FakeRedis redis;
  std::atomic<int> wakes{0};
  std::unique_ptr<RedisLink> link;
  void SetUp() override {
    RedisAddress a;
    a.host = "127.0.0.1";
    a.port = redis.port();
    a.password = "secret";
    link = std::make_unique<RedisLink>(a, [this] { wakes.fetch_add(1); });
  }
  void TearDown() override { link->stop(); }
};

TEST_F(LinkFixture, SnapshotsPublishedFasterThanSentEndOnTheNewestAndOrderedMessagesAllArrive) {
  link->start();
  ASSERT_TRUE(wait_until([&] { return link->up(); }));
  const std::string pad(1000, 'p');
  constexpr int kSnapshots = 20000;
  for (int i = 0; i < kSnapshots; ++i) {
    link->publish_newest("tavrin:snap:R", std::to_string(i) + pad);
    if (i % 200 == 0) link->publish("tavrin:rooms", "announce " + std::to_string(i / 200));
  }
  link->publish_newest("tavrin:snap:S", "other room");
  ASSERT_TRUE(wait_until([&] {
    const auto p = redis.published();
    return !p.empty() && p.back().second == "other room";
  }));
  int of_r = 0;
  std::string last_r;
  std::vector<std::string> announced;
  // An announcement goes out after the snapshot published before it: the
  // other nodes end a room on its "gone" and drop what comes for it later, so
  // a room's last state must not be overtaken by the word that it ended.
  int newest_r = -1;
  for (const auto& [channel, payload] : redis.published()) {
    if (channel == "tavrin:snap:R") {
      ++of_r;
      last_r = payload;
      newest_r = std::stoi(payload);
    } else if (channel == "tavrin:rooms") {
      EXPECT_GE(newest_r, 200 * static_cast<int>(announced.size())) << payload << " before its snapshot";
      announced.push_back(payload);
    }
  }
  EXPECT_EQ(last_r, std::to_string(kSnapshots - 1) + pad);
  // Each publication the link sent replaced every one made meanwhile.
  EXPECT_LT(of_r, kSnapshots / 4);
  ASSERT_EQ(announced.size(), static_cast<size_t>(kSnapshots / 200));
  for (size_t i = 0; i < announced.size(); ++i) EXPECT_EQ(announced[i], "announce " + std::to_string(i));
}

TEST_F(LinkFixture, SnapshotsReceivedFasterThanTakenWaitAsTheNewestOfEachRoom) {
  link->subscribe("tavrin:rooms");
  link->subscribe("tavrin:snap:R");
  link->start();
  ASSERT_TRUE(wait_until([&] {
    return link->up() && redis.subscribers("tavrin:rooms") == 1 && redis.subscribers("tavrin:snap:R") == 1;
  }));
  ASSERT_TRUE(wait_until([&] { return wakes.load() >= 1; }));
  auto events = link->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, RedisLink::Event::Up);
  wakes.store(0);

  // Nothing is taken while the room's snapshots pour in, with announcements between them.
  redis.push("tavrin:rooms", "first");
  for (int i = 0; i < 10000; ++i) redis.push("tavrin:snap:R", "snapshot " + std::to_string(i));
  redis.push("tavrin:rooms", "last");
  // One wake for each message that waits: the first announcement, the room's newest, the last.
  ASSERT_TRUE(wait_until([&] { return wakes.load() >= 3; }));
  events = link->take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].channel, "tavrin:rooms");
  EXPECT_EQ(events[0].payload, "first");
  EXPECT_EQ(events[1].channel, "tavrin:snap:R");
  EXPECT_EQ(events[1].payload, "snapshot 9999");
  EXPECT_EQ(events[2].payload, "last");

  // Once taken, the next snapshot waits as a message of its own again.
  redis.push("tavrin:snap:R", "snapshot 10000");
  ASSERT_TRUE(wait_until([&] { return wakes.load() >= 4; }));
  events = link->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "snapshot 10000");
}

}  // namespace
