// The relay node's link to Redis: one connection for publishing, one for
// subscriptions, kept by a thread of its own (`redis-link`) so that the
// node's event loop never waits on Redis. Both connections are pinged every
// 500 ms; one that has not answered for 1.5 s counts as lost, the link
// reports Down, reconnects every 250 ms and, once back, subscribes again to
// every channel wanted and reports Up.
//
// Any thread may call the public methods. Events reach the node through
// take_events(); `wake` is called (from the link's threads) when there are some.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relaynode/resp.h"
#include "util/bounded_queue.h"
#include "util/mutex.h"

namespace tavrin::relaynode {

class RedisLink {
 public:
  struct Event {
    enum Kind { Up, Down, Message } kind = Message;
    std::string channel;
    std::string payload;
  };

  RedisLink(RedisAddress addr, std::function<void()> wake);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  void start();
  void stop();

  // Queued; dropped (oldest first) while the link is down or far behind.
  void publish(std::string_view channel, std::string_view payload);
  void subscribe(const std::string& channel);
  void unsubscribe(const std::string& channel);

  std::vector<Event> take_events();
  bool up() const { return up_.load(); }
  // The last failure's text (no secret in it), for the node's log.
  std::string last_error() const;

 private:
  void run(std::stop_token st);
  void push_event(Event e);

  RedisAddress addr_;
  std::function<void()> wake_;
  BoundedQueue<std::string> pub_q_{16384, Overflow::DropOldest};
  mutable Mutex mu_;
  std::set<std::string> wanted_ GUARDED_BY(mu_);
  std::vector<Event> events_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
  std::atomic<bool> up_{false};
  std::jthread thread_;
};

}  // namespace tavrin::relaynode
