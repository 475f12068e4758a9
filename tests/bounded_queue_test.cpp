// The bounded queues: both overflow rules, producers that never wait, and
// consumers that a stop wakes.
#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"
#include "util/bounded_queue.h"

using namespace tavrin;

namespace {
// Empties the queue without blocking, oldest element first; the loop tests whether an element came
// out, so a stored 0 would not end it.
std::vector<int> drain(BoundedQueue<int>& q) {
  std::vector<int> out;
  while (auto v = q.try_pop()) out.push_back(*v);
  return out;
}
}  // namespace

TEST(BoundedQueue, OverflowRules) {
  // Pushing 1 to 7 makes the first queue evict 1, 2 and 3, while the second accepts 1 and 2 and
  // refuses the rest.
  BoundedQueue<int> oldest(4, Overflow::DropOldest), fresh(2, Overflow::DropNew);
  for (int i = 1; i <= 7; ++i) {
    EXPECT_TRUE(oldest.push(i));
    EXPECT_EQ(fresh.push(i), i <= 2) << i;
  }
  EXPECT_EQ(oldest.size(), 4u);
  EXPECT_EQ(drain(oldest), (std::vector<int>{4, 5, 6, 7})) << "the newest always get through";
  EXPECT_EQ(drain(fresh), (std::vector<int>{1, 2})) << "a full queue drops the new element";
  EXPECT_TRUE(fresh.push(9));
  EXPECT_EQ(drain(fresh), (std::vector<int>{9}));
}

TEST(BoundedQueue, ConsumerWakesOnPushAndOnStop) {
  BoundedQueue<int> q(4, Overflow::DropOldest);
  std::stop_source src;
  std::optional<int> got;
  std::thread consumer([&] { got = q.pop(src.get_token()); });
  q.push(5);
  // The join orders the consumer's write to got before the read below, since got itself is not
  // atomic.
  consumer.join();
  EXPECT_EQ(got, 5);

  std::atomic<bool> returned{false};
  std::thread waiting([&] {
    got = q.pop(src.get_token());
    returned = true;
  });
  EXPECT_FALSE(returned.load());
  src.request_stop();
  waiting.join();
  EXPECT_FALSE(got) << "stop ends the wait with no element";

  // A fresh source, because src is already stopped: here the timeout has to end the wait.
  std::stop_source s2;
  EXPECT_FALSE(q.pop_for(s2.get_token(), std::chrono::milliseconds(1)));
}

TEST(BoundedQueue, ManyProducersNeverExceedCapacity) {
  BoundedQueue<int> q(4, Overflow::DropOldest);
  std::stop_source src;
  std::atomic<int> taken{0};
  std::thread consumer([&] {
    while (q.pop(src.get_token())) taken++;
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        q.push(i);
        ASSERT_LE(q.size(), 4u);
      }
    });
  // With no producer left, a size of 0 seen below is final.
  for (auto& t : producers) t.join();
  EXPECT_TRUE(tavrin::test::wait_until([&] { return q.size() == 0; }));
  // Without the stop, the consumer would stay blocked on the empty queue and the join would hang.
  src.request_stop();
  consumer.join();
  EXPECT_GT(taken.load(), 0);
  // 4 producers times 20000 pushes is the ceiling; evicted elements are never counted.
  EXPECT_LE(taken.load(), 80000);
}
