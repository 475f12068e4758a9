#include "platform/resolve.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <thread>

#include "util/mutex.h"

namespace tavrin {

namespace {

// One lookup handed to a thread of its own, so that waiting for it can end at
// a deadline. Whoever comes last (the lookup or the waiter giving up) frees
// the result.
struct Lookup {
  Mutex mu;
  std::condition_variable_any cv;
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  addrinfo* res GUARDED_BY(mu) = nullptr;
};

}  // namespace

int resolve_until(const std::string& host, const std::string& service, const addrinfo& hints,
                  std::chrono::steady_clock::time_point deadline, ResolveFn resolve, addrinfo** res) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, service, hints, resolve] {
    addrinfo* found = nullptr;
    int rc = resolve(host.c_str(), service.c_str(), &hints, &found);
    MutexLock g(lookup->mu);
    if (lookup->abandoned) {
      if (rc == 0 && found) ::freeaddrinfo(found);
      return;
    }
    lookup->rc = rc;
    lookup->res = rc == 0 ? found : nullptr;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  MutexLock lk(lookup->mu);
  while (!lookup->done) {
    if (lookup->cv.wait_until(lk, deadline) == std::cv_status::timeout && !lookup->done) {
      lookup->abandoned = true;
      throw std::runtime_error("timed out");
    }
  }
  *res = lookup->res;
  return lookup->rc;
}

}  // namespace tavrin
