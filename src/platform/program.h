// The program's own place and its console: where its executable lies, whether
// a desktop session can show windows, and the Ctrl+C / termination requests
// that end it.
//
// POSIX back end: program.cpp (/proc/self/exe, DISPLAY/WAYLAND_DISPLAY,
// SIGINT and SIGTERM taken with sigwait). Windows back end: program_win.cpp
// (GetModuleFileNameW, the console control handler, a hidden window for close
// requests, message boxes).
#pragma once

#include <string>

namespace tavrin {

// True where the installed program is an unpacked folder: on Windows the
// user unzips tavrin.exe with its resources/ folder beside it, so that layout
// is the package (data in LOCALAPPDATA), not a build tree.
#ifdef _WIN32
inline constexpr bool kPackageIsProgramFolder = true;
#else
inline constexpr bool kPackageIsProgramFolder = false;
#endif

// Full path of the running executable; `argv0` when the system cannot say.
std::string executable_path(const char* argv0);

// True when windows can be shown (on Linux: an X11 or Wayland display).
bool has_graphical_session();

// From here on, Ctrl+C and termination requests no longer end the process
// at once: they are held for wait_for_quit_request(). On Windows a close
// request to the process ("taskkill" without /F) and the end of the session
// count as such too. Call it on the main
// thread before any other thread starts, so that every thread inherits it.
// Also keeps a write to a closed socket from ending the process.
void take_quit_requests();

// Blocks until Ctrl+C or a termination request arrives; quietly.
void wait_for_quit_request();

// A program without a console of its own (the Windows GUI program) started
// from a console writes its standard output and error there from here on;
// output that is already redirected is left as it is. Nothing on POSIX.
void attach_parent_console();

// A modal error box with `title` and `text`, for a start-up failure the user
// must act on; returns once it is dismissed. False where none can be shown
// (POSIX: no display, or no zenity; the line on standard error stays).
bool show_error_box(const std::string& title, const std::string& text);

// For a program without a console (the Windows GUI program in browser mode):
// shows `text` in a box of its own, and dismissing it counts as a quit
// request for wait_for_quit_request(). Returns at once; false where the
// console's Ctrl+C is the way to quit (POSIX).
bool offer_quit_box(const std::string& title, const std::string& text);

// Ends the process with `status` at once, running only the hooks registered
// with at_process_end (last first): no static destructors run while other
// threads still use what they would destroy. quick_exit on POSIX;
// ExitProcess on Windows, whose C runtime has no quick_exit.
void at_process_end(void (*hook)());
[[noreturn]] void end_process(int status);

}  // namespace tavrin
