/*
 * Gives threads an owner and keeps exceptions from leaving them, since one that escapes a thread's
 * function ends the process. Worker runs its body with a stop token, while NativeThread hands a
 * heap-allocated body to run_native, which frees it when the thread ends.
 */
#include "platform/thread.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>

#include "platform/clock.h"

namespace tavrin {

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

void set_thread_name(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

Worker::Worker(std::string name, std::function<void(std::stop_token)> body) : name_(std::move(name)) {
  // The lambda holds its own copy of the name, so moving the Worker while the thread runs leaves
  // it valid.
  t_ = std::jthread([n = name_, b = std::move(body)](std::stop_token st) {
    set_thread_name(n);
    try {
      b(st);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[%s] %s\n", n.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[%s] unknown error\n", n.c_str());
    }
  });
}

namespace {
void* run_native(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  try {
    (*fn)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[conn] %s\n", e.what());
  } catch (...) {
  }
  return nullptr;
}
}  // namespace

NativeThread::NativeThread(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes) pthread_attr_setstacksize(&attr, stack_bytes);
  auto fn = std::make_unique<std::function<void()>>(std::move(body));
  // fn keeps ownership until the thread exists: if creation fails, the throw frees the body.
  int rc = pthread_create(&tid_, &attr, run_native, fn.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start thread");
  fn.release();  // owned by the new thread now
  started_ = true;
}

void NativeThread::join() {
  if (started_) {
    pthread_join(tid_, nullptr);
    started_ = false;
  }
}

}  // namespace tavrin
