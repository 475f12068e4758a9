// The relay node's link to Redis: one connection for publishing, one for
// subscriptions, kept by a thread of its own (`redis-link`) so that the
// node's event loop never waits on Redis. Both connections are pinged every
// 500 ms; one that has not answered for 1.5 s counts as lost, the link
// reports Down, reconnects every 250 ms and, once back, subscribes again to
// every channel wanted and reports Up.
//
// Any thread may call the public methods. Events reach the node through
// take_events(); `wake` is called (from the link's threads) when there are some.
//
// Memory is bounded whatever the rates: a snapshot is a room's whole state,
// so only the newest one of each snapshot channel waits to be published, and
// only the newest one of each waits to be taken by the node; other
// publications and messages wait in order within a byte bound (the oldest
// publications, the newest messages are dropped past it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relaynode/resp.h"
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

  // Queued in order, after the whole states still waiting (publish_newest);
  // dropped while the link is down, oldest first when far behind.
  void publish(std::string_view channel, std::string_view payload);
  // A whole state on its channel: replaces the one of that channel still waiting, if any.
  void publish_newest(std::string_view channel, std::string_view payload);
  void subscribe(const std::string& channel);
  void unsubscribe(const std::string& channel);

  // The events in order; a snapshot channel's messages taken together are its newest one.
  std::vector<Event> take_events();
  bool up() const { return up_.load(); }
  // The last failure's text (no secret in it), for the node's log.
  std::string last_error() const;

 private:
  void run(std::stop_token st);
  void push_event(Event e);
  // What waits to be published, as commands, up to about `max` bytes; empty when nothing waits.
  std::string take_publications(size_t max) REQUIRES(mu_);
  void drop_publications() REQUIRES(mu_);

  RedisAddress addr_;
  std::function<void()> wake_;
  mutable Mutex mu_;
  std::condition_variable_any pub_cv_;
  std::set<std::string> wanted_ GUARDED_BY(mu_);
  std::vector<Event> events_ GUARDED_BY(mu_);
  size_t event_bytes_ GUARDED_BY(mu_) = 0;
  // events_'s index of the message waiting on each snapshot channel.
  std::unordered_map<std::string, size_t> newest_event_ GUARDED_BY(mu_);
  std::deque<std::string> pub_fifo_ GUARDED_BY(mu_);  // encoded PUBLISH commands
  size_t pub_fifo_bytes_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::string> pub_newest_ GUARDED_BY(mu_);  // channel -> payload
  std::deque<std::string> pub_newest_order_ GUARDED_BY(mu_);                  // its channels, oldest first
  std::string last_error_ GUARDED_BY(mu_);
  std::atomic<bool> up_{false};
  std::jthread thread_;
};

}  // namespace tavrin::relaynode
