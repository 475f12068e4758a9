// The program's own place and its console: where its executable lies, whether
// a desktop session can show windows, and the Ctrl+C / termination requests
// that end it.
//
// POSIX back end: program.cpp (/proc/self/exe, DISPLAY/WAYLAND_DISPLAY,
// SIGINT and SIGTERM taken with sigwait). Windows back end: program_win.cpp
// (GetModuleFileNameW, the console control handler).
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
// at once: they are held for wait_for_quit_request(). Call it on the main
// thread before any other thread starts, so that every thread inherits it.
// Also keeps a write to a closed socket from ending the process.
void take_quit_requests();

// Blocks until Ctrl+C or a termination request arrives; quietly.
void wait_for_quit_request();

// Ends the process with `status` at once, running only the hooks registered
// with at_process_end (last first): no static destructors run while other
// threads still use what they would destroy. quick_exit on POSIX;
// ExitProcess on Windows, whose C runtime has no quick_exit.
void at_process_end(void (*hook)());
[[noreturn]] void end_process(int status);

}  // namespace tavrin
