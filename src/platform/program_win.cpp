// Windows back end of the program's place and console: GetModuleFileNameW;
// Ctrl+C, Ctrl+Break and the console window's close button taken by a
// console control handler (when a console is there); and, for the GUI program
// that has none, a hidden window of its own that takes the close request of
// "taskkill" (WM_CLOSE) and the end of the session (WM_ENDSESSION).
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/program.h"
#include "platform/win_text.h"
#include "util/mutex.h"

namespace tavrin {

namespace {

Mutex g_quit_mu;
std::condition_variable_any g_quit_cv;
bool g_quit GUARDED_BY(g_quit_mu) = false;

void request_quit() {
  {
    MutexLock g(g_quit_mu);
    g_quit = true;
  }
  g_quit_cv.notify_all();
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      request_quit();
      // For a close, logoff or shutdown the system ends the process once the
      // handler returns; the waiting thread has a moment to finish first.
      if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(2000);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

LRESULT CALLBACK quit_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      request_quit();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends once this returns: the waiting thread has a moment.
      if (wp) {
        request_quit();
        Sleep(2000);
      }
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// The hidden top-level window and its message loop, for the life of the process.
void run_quit_window() {
  const HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = quit_window_proc;
  wc.hInstance = inst;
  wc.lpszClassName = L"TavrinQuitRequests";
  if (!RegisterClassW(&wc)) return;
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Tavrin", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
  if (!hwnd) return;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

}  // namespace

std::string executable_path(const char* argv0) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 6; ++i) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) break;
    if (n < buf.size()) return narrow(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
  return argv0 ? argv0 : "";
}

// A Windows desktop always has a window station to show windows on.
bool has_graphical_session() { return true; }

void take_quit_requests() {
  SetConsoleCtrlHandler(on_console_event, TRUE);
  std::thread(run_quit_window).detach();
}

void wait_for_quit_request() {
  MutexLock lk(g_quit_mu);
  while (!g_quit) g_quit_cv.wait(lk);
}

void attach_parent_console() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  std::freopen("CONOUT$", "w", stdout);
  std::freopen("CONOUT$", "w", stderr);
}

bool show_error_box(const std::string& title, const std::string& text) {
  return MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND) != 0;
}

bool offer_quit_box(const std::string& title, const std::string& text) {
  std::thread([t = widen(title), m = widen(text)] {
    MessageBoxW(nullptr, m.c_str(), t.c_str(), MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
    request_quit();
  }).detach();
  return true;
}

namespace {
Mutex g_hooks_mu;
std::vector<void (*)()> g_hooks GUARDED_BY(g_hooks_mu);
}  // namespace

void at_process_end(void (*hook)()) {
  MutexLock g(g_hooks_mu);
  g_hooks.push_back(hook);
}

void end_process(int status) {
  std::vector<void (*)()> hooks;
  {
    MutexLock g(g_hooks_mu);
    hooks = g_hooks;
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace tavrin
