#include "platform/folder_picker.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>
#include <wchar.h>
#ifdef _MSC_VER
#pragma comment(lib, "ole32.lib")
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "user32.lib")
#endif
#else
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/spawn.h"
#endif

namespace tavrin {

namespace {
constexpr const char* kDialogTitle = "Choisir le dossier d'export Tavrin";
}

std::vector<std::string> zenity_arguments(const std::string& initial_dir) {
  std::string start = initial_dir;
  if (start.empty() || start.back() != '/') start += '/';
  // Every value is one element of the vector, joined to its option by "=", so
  // a folder name can never be read as an option of its own.
  return {"zenity", "--file-selection", "--directory", std::string("--title=") + kDialogTitle, "--filename=" + start};
}

#ifdef _WIN32
// Windows: the shell's folder dialog (IFileOpenDialog picking folders), owned
// by a hidden top-most window so it shows in front; when that dialog cannot be
// used at all, a PowerShell script shows the Windows Forms folder browser. The
// folder reaches the script as data in an environment variable, never in the
// command text.
namespace {

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 0) return L"";
  std::wstring w(static_cast<size_t>(n - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

struct DialogClock {
  std::chrono::steady_clock::time_point deadline;
  const std::stop_token* stop;
};
thread_local DialogClock* t_dialog_clock = nullptr;

// Closes the dialog owned by `owner` once the limit passes or stop is requested.
void CALLBACK close_when_due(HWND owner, UINT, UINT_PTR, DWORD) {
  DialogClock* c = t_dialog_clock;
  if (!c || (std::chrono::steady_clock::now() < c->deadline && !c->stop->stop_requested())) return;
  if (HWND dlg = GetWindow(owner, GW_ENABLEDPOPUP); dlg && dlg != owner) PostMessageW(dlg, WM_CLOSE, 0, 0);
}

// nullopt in `usable` when the shell dialog cannot be used at all.
std::optional<std::string> shell_dialog(const std::string& initial, std::chrono::milliseconds limit,
                                        const std::stop_token& stop, bool& usable) {
  usable = false;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return std::nullopt;
  struct ComScope { ~ComScope() { CoUninitialize(); } } com;
  IFileOpenDialog* dlg = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dlg)))) return std::nullopt;
  std::unique_ptr<IFileOpenDialog, void (*)(IFileOpenDialog*)> dlg_owner(dlg, [](IFileOpenDialog* d) { d->Release(); });
  HWND owner = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!owner) return std::nullopt;
  std::unique_ptr<std::remove_pointer_t<HWND>, BOOL (*)(HWND)> owner_guard(owner, DestroyWindow);
  usable = true;
  DWORD opts = 0;
  dlg->GetOptions(&opts);
  dlg->SetOptions(opts | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dlg->SetTitle(widen(kDialogTitle).c_str());
  IShellItem* start = nullptr;
  if (SUCCEEDED(SHCreateItemFromParsingName(widen(initial).c_str(), nullptr, IID_PPV_ARGS(&start)))) {
    dlg->SetFolder(start);
    start->Release();
  }
  DialogClock clock{std::chrono::steady_clock::now() + limit, &stop};
  t_dialog_clock = &clock;
  UINT_PTR timer = SetTimer(owner, 1, 100, close_when_due);
  HRESULT hr = dlg->Show(owner);
  if (timer) KillTimer(owner, timer);
  t_dialog_clock = nullptr;
  if (FAILED(hr)) return std::nullopt;  // cancelled, closed at the limit, or failed
  IShellItem* item = nullptr;
  if (FAILED(dlg->GetResult(&item))) return std::nullopt;
  PWSTR path = nullptr;
  HRESULT got = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  item->Release();
  if (FAILED(got) || !path) return std::nullopt;
  std::string out = narrow(path);
  CoTaskMemFree(path);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> powershell_dialog(const std::string& current, std::chrono::milliseconds limit,
                                             const std::stop_token& stop) {
  // The script reads the folder from TAVRIN_EXPORT_DIR; nothing variable is in the command text.
  std::wstring cmd =
      L"powershell.exe -NoProfile -NonInteractive -WindowStyle Hidden -Command \""
      L"[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;"
      L"Add-Type -AssemblyName System.Windows.Forms;"
      L"$d=New-Object System.Windows.Forms.FolderBrowserDialog;"
      L"$d.Description='Choisir le dossier export Tavrin';"
      L"$d.SelectedPath=$env:TAVRIN_EXPORT_DIR;"
      L"if($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK){[Console]::Out.Write($d.SelectedPath)}\"";
  // Environment: this process's, with TAVRIN_EXPORT_DIR set to the folder.
  std::wstring env;
  if (LPWCH block = GetEnvironmentStringsW()) {
    for (LPWCH p = block; *p; p += wcslen(p) + 1) {
      if (_wcsnicmp(p, L"TAVRIN_EXPORT_DIR=", 18) == 0) continue;
      env.append(p).push_back(L'\0');
    }
    FreeEnvironmentStringsW(block);
  }
  env.append(L"TAVRIN_EXPORT_DIR=").append(widen(current)).push_back(L'\0');
  env.push_back(L'\0');

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return std::nullopt;
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = wr;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                           env.data(), nullptr, &si, &pi);
  CloseHandle(wr);
  if (!ok) {
    CloseHandle(rd);
    return std::nullopt;
  }
  CloseHandle(pi.hThread);
  const auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(60));
  std::string out;
  bool in_time = false;
  for (;;) {
    if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) {
      in_time = true;
      break;
    }
    DWORD avail = 0;
    while (PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 && out.size() < 65536) {
      char buf[4096];
      DWORD n = 0;
      if (!ReadFile(rd, buf, static_cast<DWORD>(std::min<size_t>(sizeof buf, avail)), &n, nullptr) || n == 0) break;
      out.append(buf, n);
      avail = 0;
    }
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!in_time) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  char buf[4096];
  DWORD n = 0;
  while (out.size() < 65536 && ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(rd);
  if (!in_time || code != 0) return std::nullopt;
  const char* ws = " \t\r\n";
  size_t b = out.find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  return out.substr(b, out.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> windows_pick(const std::string& initial_dir, std::chrono::milliseconds limit,
                                        std::stop_token stop) {
  bool usable = false;
  auto choice = shell_dialog(initial_dir, limit, stop, usable);
  if (usable) return choice;
  return powershell_dialog(initial_dir, limit, stop);
}

}  // namespace

std::string home_folder() {
  if (const char* h = std::getenv("USERPROFILE"); h && *h) return h;
  return "C:\\";
}

FolderPicker native_folder_picker() { return windows_pick; }
#endif  // _WIN32

#ifndef _WIN32
std::string home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return res->pw_dir;
  return "/";
}

namespace {

// Reads the child's standard output until it closes, the deadline passes or
// stop is requested (checked every 50 ms). False when it did not close in time.
bool read_all(int fd, std::string& out, std::chrono::steady_clock::time_point deadline, const std::stop_token& stop,
              size_t max_bytes) {
  char buf[4096];
  for (;;) {
    if (stop.stop_requested()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) return true;
    if (out.size() < max_bytes) out.append(buf, std::min(static_cast<size_t>(n), max_bytes - out.size()));
  }
}

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

std::optional<std::string> zenity_pick(const std::string& initial_dir, std::chrono::milliseconds limit,
                                       std::stop_token stop) {
  if (!has_display()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ChildProcess child;
  SpawnOptions opts;
  opts.capture_stdout = true;
  if (!spawn_child(zenity_arguments(initial_dir), child, opts)) return std::nullopt;  // no zenity
  std::string out;
  if (!read_all(child.stdout_fd(), out, deadline, stop, 64 * 1024)) return std::nullopt;  // ended by ~ChildProcess
  if (child.wait_exit() != 0) return std::nullopt;                          // cancelled or failed
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

FolderPicker native_folder_picker() { return zenity_pick; }
#endif  // !_WIN32

void PickSlot::finish(std::optional<std::string> choice) {
  {
    std::lock_guard g(mu_);
    done_ = true;
    choice_ = std::move(choice);
  }
  cv_.notify_all();
}

std::optional<std::string> PickSlot::wait(std::chrono::milliseconds limit, const std::function<bool()>& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(mu_);
  while (!done_) {
    if (give_up && give_up()) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  return choice_;
}

FolderDialogs::FolderDialogs() : picker_(native_folder_picker()) {}

FolderDialogs::~FolderDialogs() {
  std::list<Open> open;
  {
    std::lock_guard g(mu_);
    open.swap(open_);
  }
  for (auto& o : open) o.thread.request_stop();
  open.clear();  // joins
}

void FolderDialogs::set_picker(FolderPicker picker) {
  std::lock_guard g(mu_);
  picker_ = std::move(picker);
}

std::shared_ptr<PickSlot> FolderDialogs::start(std::string initial_dir, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<PickSlot>();
  std::list<Open> finished;
  std::lock_guard g(mu_);
  // Join the threads of dialogs that have ended since the last start.
  for (auto it = open_.begin(); it != open_.end();) {
    auto next = std::next(it);
    if (it->ended->load()) finished.splice(finished.end(), open_, it);
    it = next;
  }
  FolderPicker picker = picker_;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    open_.push_back(Open{Worker("folder-dialog",
                                [picker, slot, ended, initial_dir = std::move(initial_dir), limit](std::stop_token st) {
                                  std::optional<std::string> choice;
                                  try {
                                    if (picker) choice = picker(initial_dir, limit, st);
                                  } catch (...) {
                                    choice.reset();
                                  }
                                  slot->finish(std::move(choice));
                                  ended->store(true);
                                }),
                         ended});
  } catch (...) {
    slot->finish(std::nullopt);
  }
  return slot;
}

}  // namespace tavrin
