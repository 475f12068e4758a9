// The launcher's logic against a fake window facility: the display-window
// rules, the main window and its bridge, the readiness probe and the exit hook.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "desktop/launcher.h"
#include "platform/socket.h"
#include "relay/relay_client.h"
#include "support/test_support.h"

using namespace tavrin;
using namespace tavrin::desktop;
using namespace std::chrono_literals;

namespace {

// A window facility in memory. In "GUI thread" mode it behaves like GTK: window
// calls are legal on its loop thread only, and post() queues work there. In
// "any thread" mode every caller counts as the GUI thread, like a facility that
// delivers bridge calls on threads of its own and is safe from all of them.
class FakeFacility final : public WindowFacility {
 public:
  explicit FakeFacility(bool gui_thread) : gui_mode_(gui_thread) {
    if (gui_mode_) loop_ = std::thread([this] { run(); });
  }
  ~FakeFacility() override {
    quit();
    if (loop_.joinable()) loop_.join();
  }

  struct Created {
    WindowId id;
    WindowParams params;
  };

  WindowId create_window(const WindowParams& p, std::function<void(WindowId)> on_closed) override {
    check_thread();
    if (before_create) before_create();
    std::lock_guard g(mu_);
    if (fail_create) return 0;
    WindowId id = next_id_++;
    created_.push_back({id, p});
    open_[id] = std::move(on_closed);
    return id;
  }
  bool set_on_top(WindowId id, bool on) override {
    check_thread();
    std::lock_guard g(mu_);
    if (!open_.count(id)) return false;
    if (on) ++raises_;
    return true;
  }
  void close_window(WindowId id) override {
    check_thread();
    std::function<void(WindowId)> cb;
    {
      std::lock_guard g(mu_);
      closes_.push_back(id);
      auto it = open_.find(id);
      if (it == open_.end()) return;
      cb = std::move(it->second);
      open_.erase(it);
    }
    cb(id);  // like GTK: the closed event follows at once, on this thread
  }
  bool on_gui_thread() const override { return !gui_mode_ || std::this_thread::get_id() == loop_id_.load(); }
  void post(std::function<void()> fn) override {
    if (on_gui_thread()) {
      fn();
      return;
    }
    std::lock_guard g(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void run() override {
    loop_id_.store(std::this_thread::get_id());
    std::unique_lock g(mu_);
    for (;;) {
      cv_.wait(g, [this] { return quit_ || !queue_.empty(); });
      if (quit_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      fn();
      g.lock();
    }
  }
  void quit() override {
    std::lock_guard g(mu_);
    quit_ = true;
    ++quits_;
    cv_.notify_all();
  }

  // The user closes a window (closed event on the GUI thread).
  void user_closes(WindowId id) {
    post([this, id] { close_window(id); });
  }
  // The window disappears without a closed event reaching us.
  void vanish(WindowId id) {
    std::lock_guard g(mu_);
    open_.erase(id);
  }
  // Waits until everything posted so far has run on the GUI thread.
  bool drain() {
    if (!gui_mode_) return true;
    auto done = std::make_shared<std::atomic<bool>>(false);
    post([done] { done->store(true); });
    return test::wait_until([&] { return done->load(); });
  }

  std::vector<Created> created() {
    std::lock_guard g(mu_);
    return created_;
  }
  int raises() {
    std::lock_guard g(mu_);
    return raises_;
  }
  std::vector<WindowId> closes() {
    std::lock_guard g(mu_);
    return closes_;
  }
  int quits() {
    std::lock_guard g(mu_);
    return quits_;
  }
  bool is_open(WindowId id) {
    std::lock_guard g(mu_);
    return open_.count(id) != 0;
  }
  int off_thread_calls() const { return off_thread_.load(); }

  bool fail_create = false;                // guarded by mu_
  std::function<void()> before_create;     // set before use, runs outside mu_

 private:
  void check_thread() {
    if (!on_gui_thread()) off_thread_.fetch_add(1);
  }

  const bool gui_mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  int quits_ = 0;
  WindowId next_id_ = 1;
  std::vector<Created> created_;
  std::map<WindowId, std::function<void(WindowId)>> open_;
  std::vector<WindowId> closes_;
  int raises_ = 0;
  std::atomic<int> off_thread_{0};
  std::atomic<std::thread::id> loop_id_{};
  std::thread loop_;
};

struct OpenerLog {
  std::mutex mu;
  std::vector<std::string> urls;
  BrowserOpener opener() {
    return [this](const std::string& u) {
      std::lock_guard g(mu);
      urls.push_back(u);
      return true;
    };
  }
  std::vector<std::string> get() {
    std::lock_guard g(mu);
    return urls;
  }
};

constexpr int kPort = 8765;

TEST(DisplayWindow, TwoQuickCallsFromTwoThreadsOpenOneWindow) {
  FakeFacility fx(/*gui_thread=*/true);
  OpenerLog opened;
  DisplayWindow display(fx, display_window_params(kPort, "/nowhere"), opened.opener());

  std::latch go(2);
  auto caller = [&] {
    go.arrive_and_wait();
    display.open_graphiste_native();
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  ASSERT_TRUE(test::wait_until([&] { return fx.created().size() == 1 && fx.raises() == 1; }));
  ASSERT_TRUE(fx.drain());

  auto created = fx.created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(fx.raises(), 1);
  EXPECT_EQ(display.current(), created[0].id);
  EXPECT_EQ(fx.off_thread_calls(), 0) << "window calls must be marshalled to the GUI thread";
  EXPECT_TRUE(opened.get().empty());

  const WindowParams& p = created[0].params;
  EXPECT_EQ(p.title, "Tavrin Graphiste");
  EXPECT_EQ(p.url, "http://127.0.0.1:8765/graphiste");
  EXPECT_EQ(p.width, 960);
  EXPECT_EQ(p.height, 540);
  EXPECT_TRUE(p.resizable);
  EXPECT_TRUE(p.on_top);
  EXPECT_EQ(p.background, "#000000");
  EXPECT_FALSE(p.bridge) << "the display window has no bridge";
}

// State of a thread as the kernel reports it ('R' running, 'S' sleeping).
char thread_state(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
}

TEST(DisplayWindow, TheLockHoldsASecondCallerOutWhileTheFirstCreates) {
  // A facility that calls us on any thread: only the launcher's lock keeps the
  // second call from finding "no window" while the first is still creating it.
  FakeFacility fx(/*gui_thread=*/false);
  DisplayWindow display(fx, display_window_params(kPort, "/nowhere"), nullptr);

  std::atomic<pid_t> second_tid{0};
  std::atomic<int> creates_entered{0};
  std::thread second;
  fx.before_create = [&] {
    if (creates_entered.fetch_add(1) != 0) return;  // the second caller, if it ever gets here
    second = std::thread([&] {
      second_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      display.open_graphiste_native();
    });
    // Hold the first creation until the second caller is asleep on the lock,
    // or (without the lock) has entered a creation of its own.
    test::wait_until([&] {
      pid_t t = second_tid.load();
      return creates_entered.load() > 1 || (t != 0 && thread_state(t) == 'S');
    }, 2s);
  };
  display.open_graphiste_native();
  second.join();

  EXPECT_EQ(fx.created().size(), 1u);
  EXPECT_EQ(fx.raises(), 1);
}

TEST(DisplayWindow, AClosedOrVanishedWindowIsForgottenAndReopened) {
  struct Case {
    const char* name;
    bool closed_event;  // true: the closed event arrives; false: the window is just gone
  };
  for (const Case& c : {Case{"closed by the user", true}, Case{"gone without a closed event", false}}) {
    SCOPED_TRACE(c.name);
    FakeFacility fx(/*gui_thread=*/true);
    OpenerLog opened;
    DisplayWindow display(fx, display_window_params(kPort, "/nowhere"), opened.opener());

    display.open_graphiste_native();
    ASSERT_TRUE(fx.drain());
    const WindowId first = display.current();
    ASSERT_NE(first, 0u);
    if (c.closed_event) {
      fx.user_closes(first);
      ASSERT_TRUE(fx.drain());
      EXPECT_EQ(display.current(), 0u);
    } else {
      fx.vanish(first);
      EXPECT_EQ(display.current(), first);  // nobody told us yet
    }

    display.open_graphiste_native();
    ASSERT_TRUE(fx.drain());
    auto created = fx.created();
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[1].params.url, "http://127.0.0.1:8765/graphiste");
    EXPECT_NE(created[1].id, first);
    EXPECT_EQ(display.current(), created[1].id);
    EXPECT_TRUE(fx.is_open(created[1].id));
    EXPECT_TRUE(opened.get().empty());

    // A late closed event of the old window must not forget the new one.
    display.on_graphiste_closed(first);
    EXPECT_EQ(display.current(), created[1].id);
  }
}

TEST(DisplayWindow, AFailedCreationOpensTheDisplayPageInTheBrowser) {
  FakeFacility fx(/*gui_thread=*/true);
  OpenerLog opened;
  DisplayWindow display(fx, display_window_params(kPort, "/nowhere"), opened.opener());

  fx.post([&] { fx.fail_create = true; });
  display.open_graphiste_native();
  ASSERT_TRUE(fx.drain());
  EXPECT_EQ(opened.get(), std::vector<std::string>{"http://127.0.0.1:8765/graphiste"});
  EXPECT_EQ(display.current(), 0u);
  EXPECT_TRUE(fx.created().empty());

  // The handle stayed null: once windows can be made again, the next call makes one.
  fx.post([&] { fx.fail_create = false; });
  display.open_graphiste_native();
  ASSERT_TRUE(fx.drain());
  EXPECT_EQ(fx.created().size(), 1u);
  EXPECT_EQ(opened.get().size(), 1u);
}

TEST(MainWindow, ParametersBridgeAndClosing) {
  FakeFacility fx(/*gui_thread=*/true);
  OpenerLog opened;
  DisplayWindow display(fx, display_window_params(kPort, "/nowhere"), opened.opener());
  Api api(display);

  std::atomic<WindowId> main_id{0};
  fx.post([&] { main_id.store(open_main_window(fx, api, display, kPort, "/nowhere")); });
  ASSERT_TRUE(fx.drain());
  ASSERT_NE(main_id.load(), 0u);
  auto created = fx.created();
  ASSERT_EQ(created.size(), 1u);
  const WindowParams& p = created[0].params;
  EXPECT_EQ(p.title, "\xE2\x8F\xB1 Tavrin");  // U+23F1 STOPWATCH, then the name
  EXPECT_EQ(p.url, "http://127.0.0.1:8765/");
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 780);
  EXPECT_EQ(p.min_width, 900);
  EXPECT_EQ(p.min_height, 600);
  EXPECT_TRUE(p.resizable);
  EXPECT_FALSE(p.on_top);
  EXPECT_EQ(p.background, "#0e0e0e");
  EXPECT_EQ(p.bridge_origin, "http://127.0.0.1:8765");
  ASSERT_TRUE(p.bridge);

  // The page's calls through the bridge: unknown names do nothing.
  fx.post([&] { p.bridge("no_such_call"); });
  ASSERT_TRUE(fx.drain());
  EXPECT_EQ(fx.created().size(), 1u);
  fx.post([&] { p.bridge("open_graphiste"); });
  ASSERT_TRUE(fx.drain());
  ASSERT_EQ(fx.created().size(), 2u);
  const WindowId shown = display.current();
  EXPECT_EQ(shown, fx.created()[1].id);

  // Closing the main window closes the display window and ends the loop.
  fx.user_closes(main_id.load());
  ASSERT_TRUE(test::wait_until([&] { return fx.quits() > 0; }));
  EXPECT_FALSE(fx.is_open(shown));
  EXPECT_EQ(display.current(), 0u);
  EXPECT_EQ(fx.off_thread_calls(), 0);
}

// A loopback HTTP server that answers each request with the next status of a
// script (the last one repeats), or never answers when the status is 0.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<int> statuses) : statuses_(std::move(statuses)), l_(AF_INET, "127.0.0.1", 0) {
    t_ = std::thread([this] {
      while (auto c = l_.accept()) {
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = c->read(buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        int i = requests_.fetch_add(1);
        int status = statuses_[std::min<size_t>(static_cast<size_t>(i), statuses_.size() - 1)];
        if (status == 0) {
          held_.push_back(c);  // silent: the client must give up on its own
          continue;
        }
        std::string body = status == 200 ? "<!doctype html>ok" : "";
        static_cast<Connection&>(*c).send_all("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
        c->close();
      }
    });
  }
  ~ScriptedServer() {
    l_.close();
    t_.join();
    for (auto& c : held_) c->close();
  }
  int port() const { return l_.port(); }
  int requests() const { return requests_.load(); }

 private:
  std::vector<int> statuses_;
  Listener l_;
  std::atomic<int> requests_{0};
  std::vector<std::shared_ptr<TcpConnection>> held_;  // accept thread only
  std::thread t_;
};

// A loopback port that refuses connections: bound (so nobody else takes it
// meanwhile) but not listening.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot reserve a port");
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(WaitServer, RetriesUntilASuccessOrTheDeadline) {
  const ProbeLimits limits{600ms, 150ms, 20ms};
  using clock = std::chrono::steady_clock;

  {
    SCOPED_TRACE("closed port: false once the deadline has passed");
    ClosedPort closed;
    const int port = closed.port();
    auto t0 = clock::now();
    EXPECT_FALSE(wait_server(operator_url(port), limits));
    auto took = clock::now() - t0;
    EXPECT_GE(took, limits.deadline);
    EXPECT_LT(took, limits.deadline + 1s);
  }
  {
    SCOPED_TRACE("404 is not ready: the probe keeps trying");
    ScriptedServer s({404});
    auto t0 = clock::now();
    EXPECT_FALSE(wait_server(operator_url(s.port()), limits));
    EXPECT_GE(clock::now() - t0, limits.deadline);
    EXPECT_GE(s.requests(), 3);
  }
  {
    SCOPED_TRACE("a server that never answers: each try ends at its own limit");
    ScriptedServer s({0});
    EXPECT_FALSE(wait_server(operator_url(s.port()), limits));
    EXPECT_GE(s.requests(), 2);
  }
  {
    SCOPED_TRACE("errors, then success");
    ScriptedServer s({500, 404, 200});
    EXPECT_TRUE(wait_server(operator_url(s.port()), ProbeLimits{5s, 500ms, 20ms}));
    EXPECT_EQ(s.requests(), 3);
  }
}

TEST(ExitHook, StopsTheRelayLinkAndIsHarmlessTwice) {
  test::TestService ts;
  on_app_close(ts.svc.get());
  on_app_close(ts.svc.get());
  on_app_close(nullptr);
  EXPECT_EQ(ts.svc->tunnel_mgr->status(), RelayStatus::Stopped);
  // The service itself keeps serving: only the relay link stops.
  test::RawClient c(ts.svc->PORT);
  EXPECT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ts.svc->PORT) + "\r\n\r\n"));
}

TEST(StartServer, ServesTheOperatorPageOnLoopback) {
  test::TempDir dir;
  auto svc = start_server(test::test_options(dir.path(), nullptr));
  ASSERT_NE(svc->PORT, 0);
  EXPECT_TRUE(wait_server(operator_url(svc->PORT), ProbeLimits{5s, 500ms, 50ms}));
  svc->stop();
}

TEST(BrowserOpener, RefusesAnythingButWebAddresses) {
  for (const char* bad : {"-e", "--help", "file:///etc/passwd", "javascript:alert(1)", ""})
    EXPECT_FALSE(open_in_default_browser(bad)) << bad;
}

// A loopback web server for the real window test: one thread per connection,
// counting the GETs of each path.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)), l_(AF_INET, "127.0.0.1", 0) {
    accept_ = std::thread([this] {
      while (auto c = l_.accept()) {
        std::lock_guard g(mu_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~PageServer() {
    l_.close();
    accept_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard g(mu_);
      for (auto& c : conns_) c->close();
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  int port() const { return l_.port(); }
  int gets(const std::string& path) {
    std::lock_guard g(mu_);
    return counts_[path];
  }

 private:
  void serve(const std::shared_ptr<TcpConnection>& c) {
    c->set_recv_timeout(10s);
    std::string buf;
    char tmp[2048];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > 65536) return;
        ssize_t n = c->read(tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::istringstream line(buf.substr(0, buf.find("\r\n")));
      std::string method, path;
      line >> method >> path;
      buf.erase(0, end + 4);
      std::string body;
      int status = 404;
      {
        std::lock_guard g(mu_);
        ++counts_[path];
        if (auto it = pages_.find(path); it != pages_.end()) {
          body = it->second;
          status = 200;
        }
      }
      std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n";
      if (!static_cast<Connection&>(*c).send_all(head + body)) return;
    }
  }

  const std::map<std::string, std::string> pages_;
  Listener l_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::vector<std::shared_ptr<TcpConnection>> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

std::string webview_module_path() {
  if (const char* m = std::getenv("TAVRIN_WEBVIEW_MODULE"); m && *m) return m;
  return (std::filesystem::path(test::resources_dir()).parent_path() / "libtavrin-webview.so").string();
}

// The real GTK/WebKitGTK module. Needs a display (the end-to-end suite runs it
// under Xvfb); skipped without one.
TEST(WebviewModule, TheBridgeOpensOneDisplayWindowThatClosesWithTheMainWindow) {
  if (!has_graphical_session()) GTEST_SKIP() << "no display";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GTK and WebKit are not built for the sanitizers";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "GTK and WebKit are not built for the sanitizers";
#endif
#endif
  const std::string module = webview_module_path();
  if (!std::filesystem::exists(module)) GTEST_SKIP() << "no window module at " << module;
  std::string why;
  auto fx = load_webview_module(module, &why);
  ASSERT_TRUE(fx) << why;

  // The operator page calls the bridge twice at once, and posts an unknown call.
  PageServer pages({{"/",
                     "<!doctype html><title>op</title><body style='background:#0e0e0e'><script>"
                     "window.addEventListener('load', function () {"
                     "  window.tavrin.open_graphiste();"
                     "  window.tavrin.open_graphiste();"
                     "  window.webkit.messageHandlers.tavrin.postMessage('no_such_call');"
                     "});</script>"},
                    {"/graphiste", "<!doctype html><title>display</title><body style='background:#000'>"}});
  OpenerLog opened;
  DisplayWindow display(*fx, display_window_params(pages.port(), "/nowhere"), opened.opener());
  Api api(display);
  const WindowId main = open_main_window(*fx, api, display, pages.port(), "/nowhere");
  ASSERT_NE(main, 0u);

  std::atomic<bool> raised_from_other_thread{false};
  std::thread watcher([&] {
    bool shown = test::wait_until([&] { return pages.gets("/graphiste") >= 1; }, 30s);
    if (shown) {
      // A call from a thread that is not the GUI thread is marshalled to it.
      display.open_graphiste_native();
      fx->post([&] { raised_from_other_thread.store(display.current() != 0); });
    }
    fx->post([&] { fx->close_window(main); });
  });
  fx->run();
  watcher.join();

  EXPECT_EQ(pages.gets("/"), 1);
  EXPECT_EQ(pages.gets("/graphiste"), 1) << "three calls, one display window";
  EXPECT_TRUE(raised_from_other_thread.load());
  EXPECT_EQ(display.current(), 0u) << "closing the main window closed the display window";
  EXPECT_TRUE(opened.get().empty());
}

}  // namespace
