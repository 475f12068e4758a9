// The window facility: what the launcher needs from a native window system
// hosting a web view. Windows with a title, a page, a size, a minimum size,
// resizing, an always-on-top state, a background colour shown before the page
// paints and, for the main window only, a script bridge; a closed event per
// window; a GUI loop.
//
// The Linux facility is the GTK/WebKitGTK module loaded at run time
// (load_webview_module). On Windows the facility is Edge app windows
// (window_edge_win.cpp) until a WebView2 facility implements the same class;
// the launcher tests use a fake.
//
// Thread contract: create_window, set_on_top and close_window are called on the
// GUI thread only (on_gui_thread() true). post() and quit() are safe from any
// thread. The closed and bridge handlers run on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavrin::desktop {

// 0 is "no window"; numbers are not reused.
using WindowId = std::uint64_t;

struct WindowParams {
  std::string title;
  std::string url;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;  // 0: no minimum
  bool resizable = true;
  bool on_top = false;
  std::string background;  // "#rrggbb"
  std::string icon_path;   // empty: none
  // The script bridge: called with the name of each call the page makes
  // (window.tavrin.<name>()). Empty: the window has no bridge.
  std::function<void(const std::string& method)> bridge;
  // Pages of this origin only may use the bridge ("http://127.0.0.1:8765").
  std::string bridge_origin;
};

class WindowFacility {
 public:
  virtual ~WindowFacility() = default;

  // Creates and shows a window. Returns 0 on failure. on_closed runs once on
  // the GUI thread when the window is gone, whoever closed it.
  virtual WindowId create_window(const WindowParams& params, std::function<void(WindowId)> on_closed) = 0;
  // Sets the always-on-top state; on also raises the window. False when the
  // window no longer exists.
  virtual bool set_on_top(WindowId id, bool on_top) = 0;
  // Closes the window if it still exists (its on_closed follows).
  virtual void close_window(WindowId id) = 0;

  virtual bool on_gui_thread() const = 0;
  // Runs fn on the GUI thread: at once when called there, else from the loop.
  virtual void post(std::function<void()> fn) = 0;
  // The GUI loop, on the main thread; returns after quit() (or SIGINT/SIGTERM).
  virtual void run() = 0;
  virtual void quit() = 0;
};

// Loads the native window module from `module_path` and opens the display.
// nullptr when the module is missing, is of another version, or the display
// cannot be opened; `why` then says which.
std::unique_ptr<WindowFacility> load_webview_module(const std::string& module_path, std::string* why);

// This build's native window facility: on Linux the module above, beside the
// executable or in <prefix>/lib/tavrin when installed; on Windows Edge app windows, each with its own profile folder
// under `data_dir`. nullptr when none can be used: `why` then says why, or is
// left empty when none is installed at all (browser mode, quietly).
std::unique_ptr<WindowFacility> load_native_windows(const std::string& exe_path, const std::string& data_dir,
                                                    std::string* why);

}  // namespace tavrin::desktop
