#include "platform/opener.h"

#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/spawn.h"
#endif

namespace tavrin {

const char* file_manager_program() {
#if defined(_WIN32)
  return "explorer";
#elif defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

#ifdef _WIN32

bool open_in_file_manager(const std::string& absolute_dir) {
  // explorer takes its folder as one quoted argument; the path is absolute
  // and a Windows path cannot contain a double quote.
  int n = MultiByteToWideChar(CP_UTF8, 0, absolute_dir.c_str(), -1, nullptr, 0);
  if (n <= 0) return false;
  std::wstring dir(static_cast<size_t>(n - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, absolute_dir.c_str(), -1, dir.data(), n);
  std::wstring cmd = L"explorer \"" + dir + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

#else

bool open_in_file_manager(const std::string& absolute_dir) {
  return spawn_detached({file_manager_program(), absolute_dir});
}

#endif

}  // namespace tavrin
