// Windows folder dialogs: the shell's folder dialog (IFileOpenDialog picking
// folders), owned by a hidden top-most window so it shows in front; when that
// dialog cannot be used at all, a PowerShell script shows the Windows Forms
// folder browser. The folder reaches the script as data in an environment
// variable, never in the command text, which is fixed.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wchar.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "platform/folder_picker.h"
#include "platform/win_text.h"

namespace tavrin {

namespace {

constexpr const char* kDialogTitle = "Choisir le dossier d'export Tavrin";

// A timer callback gets no context argument, so the deadline and the stop token reach it through
// this record. It only points at the caller's token, so it is valid no longer than the
// shell_dialog call that filled it.
struct DialogClock {
  std::chrono::steady_clock::time_point deadline;
  const std::stop_token* stop;
};
// Set just around Show(). Being per thread, it keeps dialogs open on different picker threads from
// seeing each other's deadline.
thread_local DialogClock* t_dialog_clock = nullptr;

// Closes the dialog owned by `owner` once the limit passes or stop is requested.
void CALLBACK close_when_due(HWND owner, UINT, UINT_PTR, DWORD) {
  DialogClock* c = t_dialog_clock;
  if (!c || (std::chrono::steady_clock::now() < c->deadline && !c->stop->stop_requested())) return;
  // GetWindow gives back the owner itself when it has no enabled popup, hence the second test. The
  // close is posted, not sent, so the callback returns at once; if the dialog is still open 100 ms
  // later, the next tick asks again.
  if (HWND dlg = GetWindow(owner, GW_ENABLEDPOPUP); dlg && dlg != owner) PostMessageW(dlg, WM_CLOSE, 0, 0);
}

// nullopt in `usable` when the shell dialog cannot be used at all.
std::optional<std::string> shell_dialog(const std::string& initial, std::chrono::milliseconds limit,
                                        const std::stop_token& stop, bool& usable) {
  // Stays false until COM, the dialog object and the owner window all exist. From then on nullopt
  // means no choice was made, and windows_pick must not open a second dialog.
  usable = false;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return std::nullopt;
  // Declared after the successful initialisation, so a failed one is not balanced by mistake, and
  // before the guards below, so the dialog is released and the window destroyed while COM is still
  // up.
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
  // Added to the dialog's own defaults. FOS_FORCEFILESYSTEM limits the choice to items with a file
  // system path, which SIGDN_FILESYSPATH asks for below.
  dlg->SetOptions(opts | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dlg->SetTitle(widen(kDialogTitle).c_str());
  IShellItem* start = nullptr;
  // A starting folder that cannot be resolved is no error: the dialog then opens where the shell
  // decides.
  if (SUCCEEDED(SHCreateItemFromParsingName(widen(initial).c_str(), nullptr, IID_PPV_ARGS(&start)))) {
    dlg->SetFolder(start);
    start->Release();
  }
  DialogClock clock{std::chrono::steady_clock::now() + limit, &stop};
  t_dialog_clock = &clock;
  // Show() blocks, but its modal message loop also dispatches this timer, so the limit and the
  // stop request are checked on this same thread about every 100 ms.
  UINT_PTR timer = SetTimer(owner, 1, 100, close_when_due);
  HRESULT hr = dlg->Show(owner);
  if (timer) KillTimer(owner, timer);
  // The clock is a local variable; the pointer must not outlive it.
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
  // PowerShell from the system folder, never from the working folder or PATH.
  wchar_t sysdir[MAX_PATH];
  // On success the length excludes the terminator; when the buffer is too small it is the size
  // needed, so a value of MAX_PATH or more means the buffer holds no path.
  UINT len = GetSystemDirectoryW(sysdir, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return std::nullopt;
  const std::wstring exe = std::wstring(sysdir, len) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  // Kept in a mutable string because CreateProcessW may write to its command line. Windows Forms
  // dialogs need the -STA thread, and the UTF-8 output encoding keeps accented folder names intact
  // through the pipe.
  std::wstring cmd =
      L"powershell.exe -NoProfile -NonInteractive -STA -WindowStyle Hidden -Command \""
      L"[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;"
      L"Add-Type -AssemblyName System.Windows.Forms;"
      L"$d=New-Object System.Windows.Forms.FolderBrowserDialog;"
      L"$d.Description='Choisir le dossier export Tavrin';"
      L"$d.SelectedPath=$env:TAVRIN_EXPORT_DIR;"
      L"if($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK){[Console]::Out.Write($d.SelectedPath)}\"";
  // Environment: this process's, with TAVRIN_EXPORT_DIR set to the folder.
  std::wstring env;
  if (LPWCH block = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings closed by an empty one, so each step skips one
    // string and its terminator.
    for (LPWCH p = block; *p; p += wcslen(p) + 1) {
      // Drops an inherited value so that ours is the only one. Names are compared without case, as
      // Windows does, and the 18 characters include "=", so a longer name such as
      // TAVRIN_EXPORT_DIR2 is kept.
      if (_wcsnicmp(p, L"TAVRIN_EXPORT_DIR=", 18) == 0) continue;
      env.append(p).push_back(L'\0');
    }
    FreeEnvironmentStringsW(block);
  }
  env.append(L"TAVRIN_EXPORT_DIR=").append(widen(current)).push_back(L'\0');
  // Second null in a row: the end of the environment block.
  env.push_back(L'\0');

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return std::nullopt;
  // Both ends were created inheritable; the child needs only the write end.
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = wr;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                           env.data(), nullptr, &si, &pi);
  // While this process holds a write end, the final reads would never see the end of the pipe.
  CloseHandle(wr);
  if (!ok) {
    CloseHandle(rd);
    return std::nullopt;
  }
  CloseHandle(pi.hThread);
  // The limit is capped here: 20 s stays 20 s, but 5 minutes becomes 60 s.
  const auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(60));
  std::string out;
  bool in_time = false;
  for (;;) {
    // The wait also paces the loop, so stop and deadline are checked about every 50 ms.
    if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) {
      in_time = true;
      break;
    }
    DWORD avail = 0;
    // ReadFile would block on an empty pipe and hold up the deadline check, so peek first.
    // Draining while the child runs keeps it from stalling on a full pipe.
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
    // Termination is asynchronous; wait until the process is really gone before its exit code is
    // read.
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  char buf[4096];
  // Output written between the last peek and the exit is still in the pipe.
  DWORD n = 0;
  while (out.size() < 65536 && ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(rd);
  if (!in_time || code != 0) return std::nullopt;
  const char* ws = " \t\r\n";
  // A cancelled dialog exits with code 0 but writes nothing, so blank output means no choice.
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
  PWSTR path = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path) {
    std::string out = narrow(path);
    CoTaskMemFree(path);
    if (!out.empty()) return out;
  } else if (path) {
    // The shell wants this buffer freed even when the call fails.
    CoTaskMemFree(path);
  }
  if (const char* h = std::getenv("USERPROFILE"); h && *h) return h;
  return "C:\\";
}

FolderPicker native_folder_picker() { return windows_pick; }

}  // namespace tavrin
