// The Windows window facility: Edge app windows (see edge_window.h).
//
// The GUI thread is the thread that made the facility (the launcher's main
// thread); run() executes the functions posted to it until quit(). Each window
// has a watcher thread that reports the window closed, on the GUI thread, when
// its Edge process ends or its last top-level window has gone.
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/edge_window.h"
#include "platform/command_line.h"
#include "platform/program.h"
#include "platform/win_text.h"
#include "util/files.h"
#include "util/mutex.h"

namespace tavrin::desktop {

namespace {

constexpr DWORD kWatchPeriodMs = 250;

std::wstring registry_default(HKEY root, const wchar_t* key) {
  wchar_t buf[MAX_PATH * 2] = {0};
  DWORD size = sizeof buf;
  if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
  return buf;
}

std::wstring env_w(const wchar_t* name) {
  wchar_t buf[MAX_PATH * 2] = {0};
  DWORD n = GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
  return n > 0 && n < std::size(buf) ? std::wstring(buf, n) : std::wstring();
}

// msedge.exe from its registration, else its usual install folders.
std::wstring find_edge() {
  const wchar_t* app_path = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  std::vector<std::wstring> candidates{registry_default(HKEY_LOCAL_MACHINE, app_path),
                                       registry_default(HKEY_CURRENT_USER, app_path)};
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    std::wstring base = env_w(var);
    if (!base.empty()) candidates.push_back(base + L"\\Microsoft\\Edge\\Application\\msedge.exe");
  }
  for (const std::wstring& c : candidates) {
    if (c.empty()) continue;
    DWORD attr = GetFileAttributesW(c.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY)) return c;
  }
  return {};
}

struct FindWindows {
  DWORD pid;
  std::vector<HWND> found;
};

BOOL CALLBACK collect_window(HWND hwnd, LPARAM lp) {
  auto* f = reinterpret_cast<FindWindows*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == f->pid && IsWindowVisible(hwnd) && GetWindow(hwnd, GW_OWNER) == nullptr) f->found.push_back(hwnd);
  return TRUE;
}

// The visible top-level windows of a process.
std::vector<HWND> windows_of(DWORD pid) {
  FindWindows f{pid, {}};
  EnumWindows(collect_window, reinterpret_cast<LPARAM>(&f));
  return f.found;
}

class EdgeFacility final : public WindowFacility {
 public:
  EdgeFacility(std::wstring edge, std::string profiles) : edge_(std::move(edge)), profiles_(std::move(profiles)) {}
  // The facility lives until the process ends; its watchers end with it.
  ~EdgeFacility() override = default;

  WindowId create_window(const WindowParams& p, std::function<void(WindowId)> on_closed) override {
    const std::string profile = profiles_ + "\\" + edge_profile_name(p);
    if (!create_directories(profile).empty()) return 0;
    std::wstring cmd = widen(windows_command_line(edge_app_arguments(narrow(edge_), p, profile)));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(edge_.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                        nullptr, &si, &pi))
      return 0;
    CloseHandle(pi.hThread);
    WindowId id;
    {
      MutexLock g(mu_);
      id = ++last_id_;
      windows_[id] = Window{pi.hProcess, pi.dwProcessId, std::move(on_closed), p.on_top};
    }
    std::thread([this, id, process = pi.hProcess, pid = pi.dwProcessId] { watch(id, process, pid); }).detach();
    return id;
  }

  bool set_on_top(WindowId id, bool on) override {
    DWORD pid;
    {
      MutexLock g(mu_);
      auto it = windows_.find(id);
      if (it == windows_.end()) return false;
      if (WaitForSingleObject(it->second.process, 0) == WAIT_OBJECT_0) return false;
      it->second.on_top = on;
      pid = it->second.pid;
    }
    apply_on_top(pid, on);
    return true;
  }

  void close_window(WindowId id) override {
    DWORD pid = 0;
    {
      MutexLock g(mu_);
      auto it = windows_.find(id);
      if (it == windows_.end()) return;
      pid = it->second.pid;
    }
    for (HWND h : windows_of(pid)) PostMessageW(h, WM_CLOSE, 0, 0);
  }

  bool on_gui_thread() const override { return GetCurrentThreadId() == gui_thread_; }

  void post(std::function<void()> fn) override {
    if (on_gui_thread()) {
      run_quietly(fn);
      return;
    }
    {
      MutexLock g(mu_);
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }

  void run() override {
    // Ctrl+C in the console ends the loop as closing the main window does.
    std::thread([this] {
      wait_for_quit_request();
      quit();
    }).detach();
    MutexLock lk(mu_);
    for (;;) {
      while (!quit_ && tasks_.empty()) cv_.wait(lk);
      if (quit_) return;
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      run_quietly(fn);
      lk.lock();
    }
  }

  void quit() override {
    {
      MutexLock g(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Window {
    HANDLE process;
    DWORD pid;
    std::function<void(WindowId)> on_closed;
    bool on_top;
  };

  static void run_quietly(const std::function<void()>& fn) {
    try {
      if (fn) fn();
    } catch (...) {
    }
  }

  static void apply_on_top(DWORD pid, bool on) {
    for (HWND h : windows_of(pid)) {
      SetWindowPos(h, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
      if (on) {
        if (IsIconic(h)) ShowWindow(h, SW_RESTORE);
        SetForegroundWindow(h);
      }
    }
  }

  // Until the window has gone: applies its always-on-top state once its first
  // window shows, then reports it closed when the process ends or when its
  // windows, once seen, have all gone (Edge may keep a process running in the
  // background after its last window closed).
  void watch(WindowId id, HANDLE process, DWORD pid) {
    bool seen = false;
    for (;;) {
      if (WaitForSingleObject(process, kWatchPeriodMs) == WAIT_OBJECT_0) break;
      const bool showing = !windows_of(pid).empty();
      if (showing && !seen) {
        seen = true;
        bool on_top = false;
        {
          MutexLock g(mu_);
          auto it = windows_.find(id);
          on_top = it != windows_.end() && it->second.on_top;
        }
        if (on_top) apply_on_top(pid, true);
      }
      if (seen && !showing) break;
    }
    std::function<void(WindowId)> cb;
    {
      MutexLock g(mu_);
      auto it = windows_.find(id);
      if (it != windows_.end()) {
        cb = std::move(it->second.on_closed);
        windows_.erase(it);
      }
    }
    CloseHandle(process);
    if (cb) post([cb, id] { cb(id); });
  }

  const std::wstring edge_;
  const std::string profiles_;
  const DWORD gui_thread_ = GetCurrentThreadId();
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  std::map<WindowId, Window> windows_ GUARDED_BY(mu_);
  WindowId last_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::unique_ptr<WindowFacility> load_webview_module(const std::string&, std::string* why) {
  if (why) *why = "pas de module de fenêtre sous Windows";
  return nullptr;
}

std::unique_ptr<WindowFacility> load_native_windows(const std::string&, const std::string& data_dir, std::string*) {
  std::wstring edge = find_edge();
  if (edge.empty()) return nullptr;  // no Edge: the default browser, quietly
  return std::make_unique<EdgeFacility>(std::move(edge), data_dir);
}

}  // namespace tavrin::desktop
