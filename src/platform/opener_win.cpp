// Windows openers: Explorer for folders and the default browser for web
// addresses, both started through ShellExecuteEx, not waited for.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/opener.h"
#include "platform/win_text.h"

namespace tavrin {

namespace {

// One COM apartment per calling thread, as ShellExecuteEx may need one.
struct ComForShell {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComForShell() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

bool shell_execute(const wchar_t* verb, const std::wstring& file, const std::wstring& params) {
  ComForShell com;
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  // NOASYNC: the call returns once the program is started, so the thread may
  // end at once; FLAG_NO_UI: a failure is ours to ignore, not a message box.
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = verb;
  sei.lpFile = file.c_str();
  sei.lpParameters = params.empty() ? nullptr : params.c_str();
  sei.nShow = SW_SHOWNORMAL;
  return ShellExecuteExW(&sei) != FALSE;
}

}  // namespace

const char* file_manager_program() { return "explorer"; }

bool open_in_file_manager(const std::string& absolute_dir) {
  std::wstring dir = widen(absolute_dir);
  // Explorer takes the folder as one quoted argument: the path is absolute and
  // a Windows path cannot hold a double quote. A trailing backslash ("C:\")
  // would escape the closing quote, so it is doubled.
  if (dir.empty() || dir.find(L'"') != std::wstring::npos) return false;
  if (dir.back() == L'\\') dir.push_back(L'\\');
  wchar_t windir[MAX_PATH];
  UINT n = GetWindowsDirectoryW(windir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  return shell_execute(L"open", std::wstring(windir, n) + L"\\explorer.exe", L"\"" + dir + L"\"");
}

bool open_url_in_default_browser(const std::string& url) {
  // Only our own web addresses are ever opened; the shell hands an http(s)
  // address to the default browser and nothing else.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  if (url.find_first_of(" \"\r\n\t") != std::string::npos) return false;
  return shell_execute(L"open", widen(url), L"");
}

}  // namespace tavrin
