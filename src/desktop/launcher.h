// The desktop launcher: brings the service up inside the program's own
// process, waits until it answers HTTP, and shows the operator page in a
// native main window (web-view mode) or in the system's default browser
// (browser mode). Through the main window's script bridge the operator page
// opens the display page in a second, always-on-top window.
//
// The launcher holds no match state: its windows talk to the service over HTTP
// on 127.0.0.1 like any other page. The native windows come from a
// WindowFacility (window.h), so this logic is tested with a fake one.
//
// Thread contract: DisplayWindow::open_graphiste_native may be called from any
// thread (calls off the GUI thread are marshalled to it); everything else that
// touches windows runs on the GUI thread. wait_server, start_server and
// on_app_close are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/window.h"
#include "server/service.h"
#include "util/mutex.h"

namespace tavrin::desktop {

// "http://127.0.0.1:<port>/", the operator page.
std::string operator_url(int port);
// "http://127.0.0.1:<port>/graphiste", the display page.
std::string display_url(int port);
// "http://127.0.0.1:<port>", the only origin allowed to use the bridge.
std::string loopback_origin(int port);

// Readiness probe limits: the production values; tests shorten them.
struct ProbeLimits {
  std::chrono::milliseconds deadline{8000};
  std::chrono::milliseconds per_try{500};
  std::chrono::milliseconds pause{100};
};

// GETs `url` until a 2xx answer arrives (true) or the deadline passes (false).
// Any failure (refused, time-out, 404, 500) is followed by a pause and a retry.
bool wait_server(const std::string& url, const ProbeLimits& limits = {});

// The service initialisation, run_server() and the IPv4 serve loop on a
// background thread. Returns at once. Throws StartupError (or what the
// initialisation throws) before anything is shown.
std::unique_ptr<Service> start_server(ServiceOptions opts);

// The exit hook of web-view mode: stops the relay link and ignores any failure.
// Safe to call any number of times, and with nullptr.
void on_app_close(Service* svc);

// Opens a URL in the user's default browser. True when the opener started.
using BrowserOpener = std::function<bool(const std::string& url)>;
// The Linux opener: "xdg-open <url>" run directly (no shell), detached from
// this process so it never becomes a zombie, with default signal handling.
// Only http(s) URLs are accepted.
bool open_in_default_browser(const std::string& url);

// True when a graphical session is available to show windows or a browser.
bool has_graphical_session();

// The window parameters of the two windows. `base` is the resource folder (the
// icon comes from its "assets").
WindowParams main_window_params(int port, const std::string& base);
WindowParams display_window_params(int port, const std::string& base);

// The display window (`graphiste_window`) and the rules for opening it.
class DisplayWindow {
 public:
  DisplayWindow(WindowFacility& fx, WindowParams params, BrowserOpener opener);
  DisplayWindow(const DisplayWindow&) = delete;
  DisplayWindow& operator=(const DisplayWindow&) = delete;

  // Opens the display window, or raises the open one, re-asserting its
  // always-on-top state. Never opens a second one. A window that has closed is
  // forgotten, so the next call opens a fresh one. If creating it fails, the
  // display page opens in the default browser. Any thread; the work runs on the
  // GUI thread, under this object's lock.
  void open_graphiste_native();
  // The display window's closed event (GUI thread).
  void on_graphiste_closed(WindowId id);
  // Closes the display window if one is open (GUI thread): the main window has
  // closed, and no orphan window should stay on top.
  void close();
  // The recorded window, 0 when none.
  WindowId current() const;

 private:
  void open_on_gui_thread();

  WindowFacility& fx_;
  const WindowParams params_;
  const BrowserOpener opener_;
  mutable Mutex mu_;
  WindowId graphiste_window_ GUARDED_BY(mu_) = 0;
};

// The script bridge object of the main window. Holds no state; its one call,
// open_graphiste, opens the display window. Unknown calls are ignored.
class Api {
 public:
  explicit Api(DisplayWindow& display) : display_(display) {}
  void open_graphiste() { display_.open_graphiste_native(); }
  void dispatch(const std::string& method);

 private:
  DisplayWindow& display_;
};

// Creates the main window on the operator page with the bridge; closing it
// closes the display window and ends the GUI loop. 0 when it cannot be created.
WindowId open_main_window(WindowFacility& fx, Api& api, DisplayWindow& display, int port, const std::string& base);

// The two modes. Each returns the process's exit status once the program
// should end; `svc` receives the running service, which the caller keeps alive
// until the process ends (its threads end with the process).
int main_webview(WindowFacility& fx, ServiceOptions opts, std::unique_ptr<Service>& svc);
int main_browser(ServiceOptions opts, std::unique_ptr<Service>& svc);

// The program: blocks SIGINT/SIGTERM for every thread, chooses the mode
// (loads the native window module beside the executable when a display is
// available), runs it, and ends the process. Start-up failures print one line
// and end with status 1. Never returns.
[[noreturn]] void launcher_main(int argc, char** argv);

}  // namespace tavrin::desktop
