// The C interface between the launcher and the native window module
// (libtavrin-webview.so, GTK 3 + WebKitGTK), which the launcher loads at run
// time with dlopen. Keeping GTK behind this boundary lets one binary run in
// browser mode on a machine without a display or without WebKitGTK, with no GTK
// library ever mapped into the process.
//
// Thread contract: init() and run() are called on the launcher's main thread,
// which becomes the GUI thread. create_window, set_on_top and close_window are
// GUI-thread only. invoke() and quit() may be called from any thread. The
// closed and bridge callbacks are delivered on the GUI thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRIN_WEBVIEW_ABI_VERSION 1
#define TAVRIN_WEBVIEW_ENTRY "tavrin_webview_get_api"

// A window is named by a number that is never reused within a process; 0 is
// "no window". A number whose window has closed is simply unknown.
typedef uint64_t tavrin_window_id;

// Delivered once per window, after it has been destroyed (by the user, by
// close_window or by the display server).
typedef void (*tavrin_closed_fn)(void* user, tavrin_window_id id);
// A message that the page of a window with a bridge posted; `method` is the
// name of the bridge call (UTF-8).
typedef void (*tavrin_bridge_fn)(void* user, tavrin_window_id id, const char* method);

typedef struct tavrin_window_params {
  const char* title;       // UTF-8
  const char* url;
  int width, height;
  int min_width, min_height;  // 0 = no minimum
  int resizable;
  int on_top;
  const char* background;  // "#rrggbb", shown before the page paints
  const char* icon_path;   // image file, or NULL
  int bridge;              // non-zero: expose window.tavrin to the page
  const char* bridge_origin;  // the only origin whose pages may use the bridge ("http://127.0.0.1:8765")
} tavrin_window_params;

typedef struct tavrin_webview_api {
  int abi_version;
  // Opens the display connection (gtk_init_check). Non-zero on success. The
  // callbacks and `user` are kept for every window created later. On success
  // SIGINT and SIGTERM are handled by the module from here on (they end the
  // GUI loop, or end it at once when it starts) and unblocked on this thread;
  // on failure the signal mask is left as it was.
  int (*init)(tavrin_closed_fn closed, tavrin_bridge_fn bridge, void* user);
  // Non-zero when the caller is the GUI thread.
  int (*is_gui_thread)(void);
  // Creates and shows a window; 0 on failure (nothing is left behind).
  tavrin_window_id (*create_window)(const tavrin_window_params* params);
  // Sets the always-on-top state; turning it on also raises the window.
  // Returns 0 when the window no longer exists.
  int (*set_on_top)(tavrin_window_id id, int on_top);
  // Destroys the window if it still exists; its closed callback follows.
  void (*close_window)(tavrin_window_id id);
  // Runs fn(data) on the GUI thread (at once when called there), then
  // destroy(data) (destroy may be NULL). A call posted after the loop has
  // ended never runs; its data is left to the ending process.
  void (*invoke)(void (*fn)(void* data), void (*destroy)(void* data), void* data);
  // The GUI loop: returns after quit() or SIGINT/SIGTERM.
  void (*run)(void);
  void (*quit)(void);
} tavrin_webview_api;

// The module's single exported symbol.
typedef const tavrin_webview_api* (*tavrin_webview_entry_fn)(void);

#ifdef __cplusplus
}
#endif
