#include "relaynode/redis_link.h"

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <optional>
#include <stdexcept>

#include "platform/socket.h"
#include "platform/tls.h"

namespace tavrin::relaynode {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPingEvery = std::chrono::milliseconds(500);
constexpr auto kSilentLimit = std::chrono::milliseconds(1500);
constexpr auto kConnectLimit = std::chrono::milliseconds(1500);
constexpr auto kRetryPause = std::chrono::milliseconds(250);
// Publications waiting in order (announcements, actions) past this: the oldest go.
constexpr size_t kFifoBytes = 8u << 20;
// Messages waiting for the node, other than the newest of each snapshot channel.
constexpr size_t kEventBytes = 32u << 20;
// The channels whose messages are whole states: only the newest of each matters.
constexpr std::string_view kNewestPrefix = "tavrin:snap:";

// One connection with its reader thread. The reader parses replies and hands
// the subscription messages on; every reply counts as a sign of life, and an
// error reply (a refused AUTH, for one) ends the connection.
class Side {
 public:
  Side(const RedisAddress& a, std::function<void(RespValue&&)> on_reply) : on_reply_(std::move(on_reply)) {
    auto tcp = tcp_connect(a.host, a.port, kConnectLimit);
    if (!tcp) throw std::runtime_error("redis: no connection to " + a.host + ":" + std::to_string(a.port));
    tcp->set_nodelay();
    if (a.tls) {
      auto tls = std::make_shared<TlsConnection>(tcp, a.host);
      tls->set_io_limit(kConnectLimit);
      tls->handshake(kConnectLimit);
      conn_ = tls;
    } else {
      tcp->set_send_timeout(kConnectLimit);
      conn_ = tcp;
    }
    last_reply_.store(Clock::now().time_since_epoch().count());
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Side() {
    conn_->close();
    if (reader_.joinable()) reader_.join();
  }
  bool send(const std::string& bytes) { return !failed_.load() && conn_->send_all(bytes); }
  bool failed() const { return failed_.load(); }
  Clock::time_point last_reply() const { return Clock::time_point(Clock::duration(last_reply_.load())); }
  Clock::duration silent_for() const {
    return Clock::now() - Clock::time_point(Clock::duration(last_reply_.load()));
  }
  std::string error() const { return error_; }

 private:
  void read_loop() {
    std::string buf;
    char chunk[16384];
    for (;;) {
      ssize_t r = conn_->read(chunk, sizeof chunk);
      if (r <= 0) break;
      buf.append(chunk, static_cast<size_t>(r));
      size_t pos = 0;
      for (;;) {
        RespValue v;
        size_t used = 0;
        RespParse p = resp_parse(std::string_view(buf).substr(pos), v, used);
        if (p == RespParse::Incomplete) break;
        if (p == RespParse::Bad) {
          error_ = "redis: unreadable reply";
          failed_.store(true);
          return;
        }
        pos += used;
        last_reply_.store(Clock::now().time_since_epoch().count());
        if (v.type == RespValue::Error) {
          // The server's own words ("WRONGPASS ...", "NOAUTH ...") carry no secret.
          error_ = "redis: " + v.str.substr(0, 200);
          failed_.store(true);
          return;
        }
        on_reply_(std::move(v));
      }
      buf.erase(0, pos);
    }
    error_ = "redis: connection lost";
    failed_.store(true);
  }

  std::function<void(RespValue&&)> on_reply_;
  std::shared_ptr<Connection> conn_;
  std::atomic<bool> failed_{false};
  std::atomic<Clock::rep> last_reply_{0};
  std::string error_;  // written by the reader before failed_ is set
  std::thread reader_;
};

std::string hello_commands(const RedisAddress& a) {
  std::string out;
  if (!a.password.empty()) {
    out += a.user.empty() ? resp_command({"AUTH", a.password}) : resp_command({"AUTH", a.user, a.password});
  }
  if (a.db != 0) out += resp_command({"SELECT", std::to_string(a.db)});
  return out;
}

}  // namespace

RedisLink::RedisLink(RedisAddress addr, std::function<void()> wake) : addr_(std::move(addr)), wake_(std::move(wake)) {}

RedisLink::~RedisLink() { stop(); }

void RedisLink::start() {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void RedisLink::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void RedisLink::publish(std::string_view channel, std::string_view payload) {
  if (!up_.load()) return;
  {
    MutexLock g(mu_);
    // The newest snapshots still waiting were published before this message:
    // they go out first. The other nodes end a room on its "gone" and drop what
    // comes for it later, so its last state must not be overtaken by that word.
    for (const std::string& ch : pub_newest_order_) {
      auto it = pub_newest_.find(ch);
      if (it == pub_newest_.end()) continue;
      std::string snap = resp_command({"PUBLISH", it->first, it->second});
      pub_fifo_bytes_ += snap.size();
      pub_fifo_.push_back(std::move(snap));
    }
    pub_newest_.clear();
    pub_newest_order_.clear();
    std::string cmd = resp_command({"PUBLISH", channel, payload});
    pub_fifo_bytes_ += cmd.size();
    pub_fifo_.push_back(std::move(cmd));
    while (pub_fifo_bytes_ > kFifoBytes && pub_fifo_.size() > 1) {
      pub_fifo_bytes_ -= pub_fifo_.front().size();
      pub_fifo_.pop_front();
    }
  }
  pub_cv_.notify_one();
}

void RedisLink::publish_newest(std::string_view channel, std::string_view payload) {
  if (!up_.load()) return;
  {
    MutexLock g(mu_);
    auto [it, added] = pub_newest_.try_emplace(std::string(channel));
    it->second.assign(payload);
    if (added) pub_newest_order_.push_back(it->first);
  }
  pub_cv_.notify_one();
}

std::string RedisLink::take_publications(size_t max) {
  std::string out;
  while (!pub_fifo_.empty() && out.size() < max) {
    out += pub_fifo_.front();
    pub_fifo_bytes_ -= pub_fifo_.front().size();
    pub_fifo_.pop_front();
  }
  while (!pub_newest_order_.empty() && out.size() < max) {
    auto it = pub_newest_.find(pub_newest_order_.front());
    pub_newest_order_.pop_front();
    if (it == pub_newest_.end()) continue;
    out += resp_command({"PUBLISH", it->first, it->second});
    pub_newest_.erase(it);
  }
  return out;
}

void RedisLink::drop_publications() {
  pub_fifo_.clear();
  pub_fifo_bytes_ = 0;
  pub_newest_.clear();
  pub_newest_order_.clear();
}

void RedisLink::subscribe(const std::string& channel) {
  MutexLock g(mu_);
  wanted_.insert(channel);
}

void RedisLink::unsubscribe(const std::string& channel) {
  MutexLock g(mu_);
  wanted_.erase(channel);
}

std::vector<RedisLink::Event> RedisLink::take_events() {
  MutexLock g(mu_);
  std::vector<Event> out;
  out.swap(events_);
  event_bytes_ = 0;
  newest_event_.clear();
  return out;
}

std::string RedisLink::last_error() const {
  MutexLock g(mu_);
  return last_error_;
}

void RedisLink::push_event(Event e) {
  {
    MutexLock g(mu_);
    if (e.kind == Event::Message && e.channel.starts_with(kNewestPrefix)) {
      // A newer whole state of a room replaces the one the node has not taken yet.
      auto it = newest_event_.find(e.channel);
      if (it != newest_event_.end()) {
        Event& waiting = events_[it->second];
        event_bytes_ = event_bytes_ - waiting.payload.size() + e.payload.size();
        waiting.payload = std::move(e.payload);
        return;
      }
      newest_event_.emplace(e.channel, events_.size());
    } else if (e.kind == Event::Message && event_bytes_ + e.payload.size() > kEventBytes) {
      // A node far behind keeps what it has; Up and Down always get through.
      return;
    }
    event_bytes_ += e.payload.size();
    events_.push_back(std::move(e));
  }
  wake_();
}

void RedisLink::run(std::stop_token st) {
  while (!st.stop_requested()) {
    std::string failure;
    try {
      auto on_sub = [this](RespValue&& v) {
        // ["message", channel, payload]
        if (v.type == RespValue::Array && v.items.size() == 3 && v.items[0].str == "message") {
          push_event({Event::Message, std::move(v.items[1].str), std::move(v.items[2].str)});
        }
      };
      Side pub(addr_, [](RespValue&&) {});
      Side sub(addr_, on_sub);
      const std::string hello = hello_commands(addr_);
      if (!hello.empty() && (!pub.send(hello) || !sub.send(hello))) throw std::runtime_error("redis: connection lost");
      std::set<std::string> subscribed;
      bool reported_up = false;
      auto next_ping = Clock::now();
      std::optional<Clock::time_point> first_ping;
      while (!st.stop_requested()) {
        // Subscriptions: what is wanted and not yet asked for, and the reverse.
        std::set<std::string> wanted;
        {
          MutexLock g(mu_);
          wanted = wanted_;
        }
        std::vector<std::string_view> add{"SUBSCRIBE"}, drop{"UNSUBSCRIBE"};
        for (const auto& c : wanted) if (!subscribed.count(c)) add.push_back(c);
        for (const auto& c : subscribed) if (!wanted.count(c)) drop.push_back(c);
        std::string cmds;
        if (add.size() > 1) cmds += resp_command(add);
        if (drop.size() > 1) cmds += resp_command(drop);
        if (!cmds.empty()) {
          if (!sub.send(cmds)) break;
          subscribed = wanted;
        }
        const auto now = Clock::now();
        if (now >= next_ping) {
          const std::string ping = resp_command({"PING"});
          if (!pub.send(ping) || !sub.send(ping)) break;
          next_ping = now + kPingEvery;
          if (!first_ping) first_ping = now;
        }
        if (pub.failed() || sub.failed()) break;
        if (pub.silent_for() > kSilentLimit || sub.silent_for() > kSilentLimit) {
          failure = "redis: no answer for 1.5 s";
          break;
        }
        // Up once both connections have answered a ping (so AUTH was accepted).
        if (!reported_up && first_ping && pub.last_reply() > *first_ping && sub.last_reply() > *first_ping) {
          reported_up = true;
          up_.store(true);
          push_event({Event::Up, {}, {}});
        }
        // Publications, batched; waits up to 20 ms for some before the next round.
        std::string batch;
        {
          MutexLock g(mu_);
          pub_cv_.wait_for(g, st, std::chrono::milliseconds(20),
                           [&]() REQUIRES(mu_) { return !pub_fifo_.empty() || !pub_newest_order_.empty(); });
          batch = take_publications(1u << 20);
        }
        if (!batch.empty() && !pub.send(batch)) break;
      }
      if (failure.empty()) failure = pub.failed() ? pub.error() : sub.failed() ? sub.error() : "redis: connection lost";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    bool news = false;
    {
      MutexLock g(mu_);
      news = failure != last_error_;
      last_error_ = failure;
      drop_publications();
    }
    if (up_.exchange(false)) {
      push_event({Event::Down, {}, failure});
    } else if (news) {
      // A link that never came up says why, once per reason (the texts hold no password).
      std::fprintf(stderr, "tavrin-relay: %s\n", failure.c_str());
    }
    std::mutex m;
    std::unique_lock lk(m);
    std::condition_variable_any cv;
    cv.wait_for(lk, st, kRetryPause, [] { return false; });
  }
}

}  // namespace tavrin::relaynode
