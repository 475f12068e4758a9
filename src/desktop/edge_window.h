// Edge app windows: the window facility of the Windows build until a WebView2
// facility exists. Each window is its own Microsoft Edge process started with
// "--app=<url>" (a window with no tabs, address bar or menus), its own profile
// folder and the window's size; the window's life is that process's life.
//
// What an app window cannot do, next to a web view: it has no script bridge
// (the operator page then opens the display page with window.open, as in a
// plain browser), no minimum size and no background colour before the page
// paints. The always-on-top state is set on the process's top-level window.
//
// edge_app_arguments is portable (tested everywhere); the facility itself is
// in window_edge_win.cpp and is made by load_native_windows (window.h).
#pragma once

#include <string>
#include <vector>

#include "desktop/window.h"

namespace tavrin::desktop {

// The argument vector that starts `edge_exe` as an app window on `params.url`,
// with `profile_dir` as its own user-data folder and the window's size.
std::vector<std::string> edge_app_arguments(const std::string& edge_exe, const WindowParams& params,
                                            const std::string& profile_dir);

// The profile sub-folder of a window: the main window (with a bridge) and the
// display window each have their own, so that each window is its own Edge
// process whose end can be watched.
std::string edge_profile_name(const WindowParams& params);

}  // namespace tavrin::desktop
