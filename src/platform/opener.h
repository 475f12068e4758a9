// Opening a folder in the system's file manager: "xdg-open" on Linux and other
// Unix systems, "open" on macOS (opener.cpp), "explorer" on Windows, started
// through the shell's ShellExecuteEx (opener_win.cpp).
//
// The program is started without a shell, with the folder as its one argument,
// and not waited for (on Unix through spawn_detached: default signals, its own
// session, reaped by init). Callers pass an absolute path, so that a folder
// name beginning with "-" can never be taken for an option. Any thread.
#pragma once

#include <string>

namespace tavrin {

// The program that opens folders on this system.
const char* file_manager_program();

// Starts the file manager on `absolute_dir`. False when it could not be
// started (program missing, no process available); nothing else is reported.
bool open_in_file_manager(const std::string& absolute_dir);

#ifdef _WIN32
// Opens an http:// or https:// address in the user's default browser
// (ShellExecuteEx with the "open" verb). False for any other text or when
// nothing could be started.
bool open_url_in_default_browser(const std::string& url);
#endif

}  // namespace tavrin
