// Windows versions of the file reads and replacing writes: CreateFileW on the
// UTF-8 path, and MoveFileExW to replace the target in one step (rename()
// does not replace an existing file on Windows).
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "util/files.h"

namespace tavrin {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string last_error_text() { return std::system_category().message(static_cast<int>(GetLastError())); }

struct File {
  HANDLE h;
  explicit File(HANDLE v) : h(v) {}
  ~File() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  File f(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::string atomic_write(const std::string& path, const std::string& bytes) {
  const std::wstring target = wide(path);
  const std::wstring tmp = wide(path + ".tmp");
  std::string err;
  {
    File f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.h == INVALID_HANDLE_VALUE) return last_error_text();
    size_t off = 0;
    while (off < bytes.size() && err.empty()) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1 << 30));
      if (!WriteFile(f.h, bytes.data() + off, want, &n, nullptr)) err = last_error_text();
      off += n;
    }
  }
  // A reader (vMix, OBS) may hold the target open for a moment: the replace is
  // tried a few times before it counts as failed.
  for (int i = 0; err.empty(); ++i) {
    if (MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || i >= 4) {
      err = last_error_text();
      break;
    }
    Sleep(10);
  }
  if (!err.empty()) DeleteFileW(tmp.c_str());
  return err;
}

}  // namespace tavrin
