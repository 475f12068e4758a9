#include "desktop/launcher.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/service_assembly.h"
#include "platform/http_get.h"
#include "platform/program.h"
#include "relay/relay_client.h"
#include "util/files.h"

namespace tavrin::desktop {

namespace {

// The running service, for the exit hook registered with atexit/at_quick_exit.
std::atomic<Service*> g_app_service{nullptr};

void exit_hook() { on_app_close(g_app_service.load()); }

std::string icon_path(const std::string& base) {
  std::string p = base + "/assets/logo.png";
  return is_regular_file(p) ? p : std::string();
}

bool probe_once(const std::string& url, std::chrono::milliseconds limit) {
  HttpGetOptions o;
  o.direct = true;  // the service is on loopback; a proxy setting must not catch it
  o.read_body = false;
  o.wait_limit = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1), limit);
  o.total_limit = o.wait_limit;
  const int code = http_get_status(url, o);
  return code >= 200 && code < 300;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// "2026-12-18 23:59:59 UTC" for a log line.
std::string utc_now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// A start-up failure, told where its user can find it: on standard error (a
// console may be there), in the start-up log of the data folder (a program
// started from a menu or a shortcut has none; the temporary folder when the
// data folder itself cannot be made), and, for a failure the user must act on
// (the port taken, no data folder), in an error box, unless the program runs
// headless with nobody to dismiss it.
void report_startup_failure(const std::string& text, const std::string& data_dir, bool must_act) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  const std::string line = utc_now_text() + " " + text + "\n";
  std::string log;
  std::vector<std::string> folders;
  if (!data_dir.empty()) folders.push_back(data_dir);
  std::error_code ec;
  const std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (!ec && !tmp.empty()) folders.push_back(tmp);
  for (const std::string& dir : folders) {
    const std::string path = (std::filesystem::path(dir) / "tavrin_startup.log").string();
    if (create_directories(dir).empty() && append_line(path, line, 64 * 1024, path + ".1").empty()) {
      log = path;
      break;
    }
  }
  if (!must_act || env_set("TAVRIN_HEADLESS")) return;
  std::string shown = text.rfind("[Tavrin] ", 0) == 0 ? text.substr(9) : text;
  if (!log.empty()) shown += "\n\nJournal : " + log;
  show_error_box("Tavrin", shown);
}

void print_address(int port) {
  std::printf("[Tavrin] Serveur : %s\n", operator_url(port).c_str());
  std::fflush(stdout);
}

}  // namespace

std::string operator_url(int port) { return loopback_origin(port) + "/"; }
std::string display_url(int port) { return loopback_origin(port) + "/graphiste"; }
std::string loopback_origin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

bool wait_server(const std::string& url, const ProbeLimits& limits) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limits.deadline;
  for (auto now = clock::now(); now < deadline; now = clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (probe_once(url, std::min(limits.per_try, left))) return true;
    now = clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<clock::duration>(limits.pause, deadline - now));
  }
  return false;
}

std::unique_ptr<Service> start_server(ServiceOptions opts) {
  auto svc = make_service(std::move(opts));
  svc->run_server();
  svc->serve_ipv4_in_background();
  return svc;
}

void on_app_close(Service* svc) {
  if (!svc || !svc->tunnel_mgr) return;
  try {
    svc->tunnel_mgr->stop_and_join();
  } catch (...) {
    // The program is ending; a relay link that fails to stop changes nothing.
  }
}

bool has_graphical_session() { return tavrin::has_graphical_session(); }

WindowParams main_window_params(int port, const std::string& base) {
  WindowParams p;
  p.title = "\u23F1 Tavrin";
  p.url = operator_url(port);
  p.width = 1280;
  p.height = 780;
  p.min_width = 900;
  p.min_height = 600;
  p.resizable = true;
  p.on_top = false;
  p.background = "#0e0e0e";
  p.icon_path = icon_path(base);
  p.bridge_origin = loopback_origin(port);
  return p;
}

WindowParams display_window_params(int port, const std::string& base) {
  WindowParams p;
  p.title = "Tavrin Graphiste";
  p.url = display_url(port);
  p.width = 960;
  p.height = 540;
  p.resizable = true;
  p.on_top = true;
  p.background = "#000000";
  p.icon_path = icon_path(base);
  return p;  // no bridge
}

DisplayWindow::DisplayWindow(WindowFacility& fx, WindowParams params, BrowserOpener opener)
    : fx_(fx), params_(std::move(params)), opener_(std::move(opener)) {}

void DisplayWindow::open_graphiste_native() {
  if (fx_.on_gui_thread()) {
    open_on_gui_thread();
  } else {
    fx_.post([this] { open_on_gui_thread(); });
  }
}

void DisplayWindow::open_on_gui_thread() {
  // The whole call holds the lock: two calls in quick succession never both
  // find "no window" and create two.
  MutexLock g(mu_);
  if (graphiste_window_ != 0) {
    if (fx_.set_on_top(graphiste_window_, true)) return;
    graphiste_window_ = 0;  // it no longer exists
  }
  WindowId id = 0;
  try {
    id = fx_.create_window(params_, [this](WindowId closed) { on_graphiste_closed(closed); });
  } catch (...) {
    id = 0;
  }
  if (id != 0) {
    graphiste_window_ = id;
    return;
  }
  try {
    if (opener_) opener_(params_.url);
  } catch (...) {
  }
}

void DisplayWindow::on_graphiste_closed(WindowId id) {
  MutexLock g(mu_);
  // A late event of an older window must not forget the current one.
  if (graphiste_window_ == id) graphiste_window_ = 0;
}

void DisplayWindow::close() {
  WindowId id;
  {
    MutexLock g(mu_);
    id = graphiste_window_;
    graphiste_window_ = 0;
  }
  // Outside the lock: closing delivers the closed event, which takes it.
  if (id != 0) fx_.close_window(id);
}

WindowId DisplayWindow::current() const {
  MutexLock g(mu_);
  return graphiste_window_;
}

void Api::dispatch(const std::string& method) {
  if (method == "open_graphiste") open_graphiste();
}

WindowId open_main_window(WindowFacility& fx, Api& api, DisplayWindow& display, int port, const std::string& base) {
  WindowParams p = main_window_params(port, base);
  p.bridge = [&api](const std::string& method) { api.dispatch(method); };
  return fx.create_window(p, [&fx, &display](WindowId) {
    display.close();
    fx.quit();
  });
}

int main_webview(WindowFacility& fx, ServiceOptions opts, std::unique_ptr<Service>& svc) {
  svc = start_server(std::move(opts));
  g_app_service.store(svc.get());
  const int port = svc->PORT;
  wait_server(operator_url(port));  // the window opens either way
  print_address(port);

  DisplayWindow display(fx, display_window_params(port, svc->BASE), open_in_default_browser);
  Api api(display);
  if (open_main_window(fx, api, display, port, svc->BASE) == 0) {
    std::fprintf(stderr, "[Tavrin] Fenêtre principale indisponible, ouverture dans le navigateur\n");
    open_in_default_browser(operator_url(port));
    fx.run();  // no window: ends on Ctrl+C, which the facility now handles
    return 0;
  }
  std::atexit(exit_hook);
  at_process_end(exit_hook);
  fx.run();
  on_app_close(svc.get());
  return 0;
}

int main_browser(ServiceOptions opts, std::unique_ptr<Service>& svc) {
  svc = start_server(std::move(opts));
  const int port = svc->PORT;
  const bool ready = wait_server(operator_url(port));
  // The address is printed on every start: a machine without a desktop shows
  // nothing else, and its user needs it.
  print_address(port);
  if (ready && has_graphical_session() && !env_set("TAVRIN_HEADLESS")) open_in_default_browser(operator_url(port));
  // Without a console (the Windows program) a box of its own says that Tavrin
  // runs, and closing it ends Tavrin as Ctrl+C does.
  if (!env_set("TAVRIN_HEADLESS"))
    offer_quit_box("Tavrin", "Tavrin est en marche : " + operator_url(port) +
                                 "\n\nCliquez sur OK pour arrêter Tavrin.");
  wait_for_quit_request();
  return 0;
}

[[noreturn]] void launcher_main(int argc, char** argv) {
  // Ctrl+C and termination requests are taken by the idle loop or the GUI
  // loop; every thread started from here on inherits that.
  take_quit_requests();

  int status = 1;
  // Kept alive to the end: the process ends with the service running, and its
  // threads end with it.
  std::unique_ptr<Service> svc;
  std::unique_ptr<WindowFacility> fx;
  const char* argv0 = argc > 0 && argv[0] ? argv[0] : "tavrin";
  std::string data_dir;  // known once the paths are
  try {
    data_dir = resolve_paths(executable_path(argv0), [](const char* n) -> const char* { return std::getenv(n); }).DATADIR;
    ServiceOptions opts = options_from_environment(argv0);
    if (has_graphical_session() && !env_set("TAVRIN_HEADLESS")) {
      std::string why;
      const std::string exe = executable_path(argc > 0 ? argv[0] : nullptr);
      fx = load_native_windows(exe, opts.paths.DATADIR, &why);
      if (!fx && !why.empty())
        std::fprintf(stderr, "[Tavrin] Fenêtre native indisponible (%s) : mode navigateur\n", why.c_str());
    }
    const bool USE_WEBVIEW = fx != nullptr;
    status = USE_WEBVIEW ? main_webview(*fx, std::move(opts), svc) : main_browser(std::move(opts), svc);
  } catch (const StartupError& e) {
    report_startup_failure(e.what(), data_dir, true);
    status = 1;
  } catch (const std::exception& e) {
    report_startup_failure(e.what(), data_dir, false);
    status = 1;
  } catch (...) {
    report_startup_failure("[Tavrin] Erreur inconnue au démarrage", data_dir, false);
    status = 1;
  }
  std::fflush(nullptr);
  // No static destructors while the service's threads still run; the exit
  // hook registered by web-view mode runs here a second time.
  end_process(status);
}

}  // namespace tavrin::desktop
