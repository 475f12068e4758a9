// The OS edge of the network: which accept() errors end a serve loop, and
// the time limit on a name lookup.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/socket.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(AcceptRetry, OnlyAGoneListenerStopsTheLoop) {
  // Three groups. Errors of one connection or of the network are tried again at once. A shortage
  // of descriptors or memory would fail again immediately, so a pause keeps the loop from
  // spinning. Errors about the listening socket itself will not pass, so they stop it.
  const std::vector<std::pair<int, AcceptRetry>> cases = {
      {EINTR, AcceptRetry::Now},          {ECONNABORTED, AcceptRetry::Now}, {EAGAIN, AcceptRetry::Now},
      {EPROTO, AcceptRetry::Now},         {ENETUNREACH, AcceptRetry::Now},  {EHOSTUNREACH, AcceptRetry::Now},
      {ENETDOWN, AcceptRetry::Now},       {EHOSTDOWN, AcceptRetry::Now},    {ENONET, AcceptRetry::Now},
      {ENOPROTOOPT, AcceptRetry::Now},    {EOPNOTSUPP, AcceptRetry::Stop},  {EPERM, AcceptRetry::Now},
      {ETIMEDOUT, AcceptRetry::Now},      {EMFILE, AcceptRetry::AfterPause}, {ENFILE, AcceptRetry::AfterPause},
      {ENOBUFS, AcceptRetry::AfterPause}, {ENOMEM, AcceptRetry::AfterPause}, {EBADF, AcceptRetry::Stop},
      {EINVAL, AcceptRetry::Stop},        {ENOTSOCK, AcceptRetry::Stop},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(accept_retry(err), want) << "errno " << err;
}

// A resolver that answers only when released, as a slow DNS server would.
struct SlowResolver {
  // The state is static because the resolver is passed as a plain function, with no object behind
  // it. It is not reset: a second test using it would find it already released and the count at 1.
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool released = false;
  static inline std::atomic<int> finished{0};
  static int resolve(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
    {
      std::unique_lock lk(mu);
      // The condition is checked before waiting, so a release that came first is not missed.
      cv.wait(lk, [] { return released; });
    }
    int rc = ::getaddrinfo(host, service, hints, res);
    finished.fetch_add(1);
    return rc;
  }
};

TEST(TcpConnect, TheLimitCoversTheNameLookup) {
  const auto t0 = std::chrono::steady_clock::now();
  try {
    // The lookup cannot finish before the release below, so only the limit can end this call.
    tcp_connect("127.0.0.1", 9, 200ms, &SlowResolver::resolve);
    FAIL() << "connected through a resolver that never answered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "timed out");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The abandoned lookup ends on its own once the resolver answers.
  {
    // Set under the mutex, so that the waiting thread cannot miss the change between its check and
    // its sleep.
    std::lock_guard g(SlowResolver::mu);
    SlowResolver::released = true;
  }
  SlowResolver::cv.notify_all();
  EXPECT_TRUE(test::wait_until([] { return SlowResolver::finished.load() == 1; }));
}

TEST(TcpConnect, AnsweredLookupConnectsWithinTheLimit) {
  // Port 0 lets the system choose a free one. Nobody calls accept() here: the backlog completes
  // the connection.
  Listener l(AF_INET, "127.0.0.1", 0);
  auto c = tcp_connect("127.0.0.1", l.port(), 2s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->peer(), "127.0.0.1");
  // The "invalid" top-level name is reserved and never resolves, so the failed lookup surfaces as
  // an exception.
  EXPECT_THROW(tcp_connect("name.invalid", 443, 2s), std::runtime_error);
}

}  // namespace
}  // namespace tavrin
