// Windows versions of the file reads and writes, with the guarantees set out
// in files.h: CreateFileW on the UTF-8 path; a temporary file of a unique name
// created exclusively (CREATE_NEW), flushed with FlushFileBuffers and moved
// over the target with MoveFileExW, which replaces an existing file in one
// step (rename() does not on Windows). FILE_FLAG_OPEN_REPARSE_POINT opens a
// symbolic link or junction itself, never what it points to, and such a name
// is then refused. MOVEFILE_WRITE_THROUGH returns only once the move is on the
// disk, which stands in for flushing the folder (Windows gives no handle on a
// folder's entries to flush).
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "util/encoding.h"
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

std::string error_text(DWORD code) { return std::system_category().message(static_cast<int>(code)); }
std::string last_error_text() { return error_text(GetLastError()); }

// A handle that closes itself; close() reports the error of a last close.
class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  ~File() {
    if (ok()) CloseHandle(h_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  DWORD close() {
    if (!ok()) return ERROR_INVALID_HANDLE;
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) ? 0 : GetLastError();
  }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// True for a plain file on a disk: not a folder, not a link or junction, not
// a device or pipe.
bool is_plain_file(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  return !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// 0 when every byte reached the file, else the system's code.
DWORD write_all(HANDLE h, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1 << 30));
    if (!WriteFile(h, bytes.data() + off, want, &n, nullptr)) return GetLastError();
    off += n;
  }
  return 0;
}

// Reads to the end into `out`; false on a read error.
bool read_all(HANDLE h, std::string& out) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return false;
    if (n == 0) return true;
    out.append(buf, n);
  }
}

// Creates "<base>.tmp.<random>" exclusively: a name that exists already, as a
// file or as a link, is never opened but passed over for another.
File create_unique(const std::string& base, std::wstring& name, DWORD& err) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    try {
      name = wide(base + ".tmp." + random_token(6));
    } catch (...) {
      err = ERROR_RETRY;
      return File(INVALID_HANDLE_VALUE);
    }
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) return File(h);
    err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  return File(INVALID_HANDLE_VALUE);
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// A reader (vMix, OBS) may hold the target open for a moment: the move is
// tried a few times before it counts as failed. 0 or the system's code.
DWORD replace_file(const std::wstring& from, const std::wstring& to) {
  for (int i = 0;; ++i) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || i >= 4) return code;
    Sleep(10);
  }
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  if (!path_error(path).empty()) return std::nullopt;
  File f(CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return std::nullopt;
  std::string out;
  if (!read_all(f.get(), out)) return std::nullopt;
  return out;
}

FileRead read_regular_file(const std::string& path) {
  FileRead r;
  if (!path_error(path).empty()) return r;
  const std::wstring w = wide(path);
  // A folder cannot be opened as a file; it is absent like anything else that
  // is not a plain file.
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    if (!is_missing(GetLastError())) r.kind = FileRead::Kind::kFailed;
    return r;
  }
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return r;
  File f(CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.ok()) {
    if (!is_missing(GetLastError())) r.kind = FileRead::Kind::kFailed;
    return r;
  }
  // Checked again on the handle: the name may have changed since.
  if (!is_plain_file(f.get())) return r;
  if (!read_all(f.get(), r.bytes)) {
    r.bytes.clear();
    r.kind = FileRead::Kind::kFailed;
    return r;
  }
  r.kind = FileRead::Kind::kRead;
  return r;
}

static std::string write_whole_file(const std::string& path, const std::string& bytes, FileAccess access,
                                    int64_t mtime_ms);

std::string atomic_write(const std::string& path, const std::string& bytes, FileAccess access) {
  return write_whole_file(path, bytes, access, -1);
}

std::string atomic_write(const std::string& path, const std::string& bytes, int64_t mtime_ms) {
  return write_whole_file(path, bytes, FileAccess::kShared, mtime_ms);
}

namespace {
// FILETIME counts 100 ns steps since 1601-01-01 UTC.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;
}  // namespace

std::optional<int64_t> file_mtime_ms(const std::string& path) {
  if (!path_error(path).empty()) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  ULARGE_INTEGER t;
  t.LowPart = data.ftLastWriteTime.dwLowDateTime;
  t.HighPart = data.ftLastWriteTime.dwHighDateTime;
  return (static_cast<int64_t>(t.QuadPart) - kUnixEpochIn100ns) / 10000;
}

// mtime_ms < 0: the file keeps the time of its writing.
static std::string write_whole_file(const std::string& path, const std::string& bytes, FileAccess access,
                                    int64_t mtime_ms) {
  (void)access;
  // The data folder lies in the user's own profile, which only that user
  // (and the administrators) may read: no narrower access is set here.
  if (std::string err = path_error(path); !err.empty()) return err;
  std::wstring tmp;
  DWORD err = 0;
  File f = create_unique(path, tmp, err);
  if (!f.ok()) return error_text(err);
  auto fail = [&](DWORD e) {
    f.close();
    DeleteFileW(tmp.c_str());
    return error_text(e);
  };
  if (DWORD e = write_all(f.get(), bytes)) return fail(e);
  // The content reaches the disk before the name does, so a power loss never
  // leaves an empty file under the target's name.
  if (!FlushFileBuffers(f.get())) return fail(GetLastError());
  if (mtime_ms >= 0) {
    ULARGE_INTEGER t;
    t.QuadPart = static_cast<ULONGLONG>(mtime_ms * 10000 + kUnixEpochIn100ns);
    FILETIME ft{t.LowPart, t.HighPart};
    if (!SetFileTime(f.get(), nullptr, nullptr, &ft)) return fail(GetLastError());
  }
  if (DWORD e = f.close()) return fail(e);
  if (DWORD e = replace_file(tmp, wide(path))) return fail(e);
  return "";
}

std::string probe_writable(const std::string& dir) {
  if (std::string err = path_error(dir); !err.empty()) return err;
  std::wstring probe;
  DWORD err = 0;
  File f = create_unique(dir + "/.tavrin-probe", probe, err);
  if (!f.ok()) return error_text(err);
  DWORD close_err = f.close();
  if (!DeleteFileW(probe.c_str())) return last_error_text();
  if (close_err) return error_text(close_err);
  return "";
}

std::string append_line(const std::string& path, const std::string& line, uint64_t limit,
                        const std::string& rotated) {
  if (std::string err = path_error(path); !err.empty()) return err;
  if (std::string err = path_error(rotated); !err.empty()) return err;
  const std::wstring w = wide(path);
  for (int pass = 0; pass < 2; ++pass) {
    File f(CreateFileW(w.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f.ok()) return last_error_text();
    if (!is_plain_file(f.get())) return error_text(ERROR_INVALID_PARAMETER);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.get(), &size)) return last_error_text();
    const uint64_t bytes = static_cast<uint64_t>(size.QuadPart);
    if (pass == 0 && bytes > 0 && bytes + line.size() > limit) {
      // Set the full file aside and start a new one; the move replaces a
      // link at `rotated` itself, never its target.
      f.close();
      if (DWORD e = replace_file(w, wide(rotated))) return error_text(e);
      continue;
    }
    if (DWORD e = write_all(f.get(), line)) return error_text(e);
    if (DWORD e = f.close()) return error_text(e);
    return "";
  }
  return error_text(ERROR_RETRY);
}

}  // namespace tavrin
