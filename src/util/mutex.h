// Locks that clang's thread-safety analysis can see, and the annotations that
// say what each lock guards.
//
// The standard mutexes carry no annotations, so a member declared
// GUARDED_BY(a std::mutex) is never checked. Mutex and RecursiveMutex wrap
// them as capabilities, and MutexLock is the scoped guard to take them with.
// Under clang with -Wthread-safety, reading a GUARDED_BY member without its
// lock, or calling a REQUIRES function without holding what it names, is a
// compile-time error; other compilers ignore the annotations.
//
// The analysis does not model re-entrance: a RecursiveMutex taken again in a
// scope that already holds it is reported, so code that relies on re-entrance
// takes it in a separate function. MutexLock works with
// std::condition_variable_any (it has lock() and unlock()).
#pragma once

#include <mutex>

#if defined(__clang__)
#define TAVRIN_TS(x) __attribute__((x))
#else
#define TAVRIN_TS(x)
#endif

#define CAPABILITY(x) TAVRIN_TS(capability(x))
#define SCOPED_CAPABILITY TAVRIN_TS(scoped_lockable)
#define GUARDED_BY(x) TAVRIN_TS(guarded_by(x))
#define PT_GUARDED_BY(x) TAVRIN_TS(pt_guarded_by(x))
#define REQUIRES(...) TAVRIN_TS(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TAVRIN_TS(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVRIN_TS(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVRIN_TS(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVRIN_TS(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TAVRIN_TS(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAVRIN_TS(acquired_after(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TAVRIN_TS(no_thread_safety_analysis)

namespace tavrin {

// A standard mutex (std::mutex, std::recursive_mutex) as a capability.
template <class StdMutex>
class CAPABILITY("mutex") BasicMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  StdMutex m_;
};

using Mutex = BasicMutex<std::mutex>;
// Re-entrant: the thread that holds it may take it again.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a Mutex or RecursiveMutex for its scope. unlock() and lock() let a
// condition variable wait with it, or a scope let go early.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    m_.unlock();
  }

 private:
  M& m_;
  bool held_ = true;
};

}  // namespace tavrin
