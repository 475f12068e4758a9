#include "util/files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/encoding.h"

namespace fs = std::filesystem;

namespace tavrin {

namespace {
std::string invalid_argument_text() { return std::make_error_code(std::errc::invalid_argument).message(); }

}  // namespace

std::string errno_text(int err) {
  return std::system_category().message(err);
}

std::string path_error(const std::string& path) {
  if (path.find('\0') != std::string::npos) return invalid_argument_text();
#ifdef _WIN32
  // Characters no Windows path may hold; ":" only after a drive letter.
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    bool drive_colon = c == ':' && i == 1 && std::isalpha(static_cast<unsigned char>(path[0]));
    bool long_prefix = c == '?' && i == 2 && path.compare(0, 4, "\\\\?\\") == 0;
    if (c < 0x20 || std::strchr("<>\"|*", c) || (c == ':' && !drive_colon) || (c == '?' && !long_prefix))
      return invalid_argument_text();
  }
#endif
  return "";
}

#ifndef _WIN32  // Windows: files_win.cpp

namespace {

// Open flags of every file we create or write: never through a link at the
// file's own name, never inherited by a child process.
constexpr int kWriteFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
constexpr mode_t kFileMode = 0644;

// A descriptor that closes itself; close() reports the error of a last close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int close() {
    if (fd_ < 0) return EBADF;
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// 0 when every byte reached the file, else errno.
int write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

// Reads to the end into `out`; false on a read error.
bool read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The folder a file path lies in ("." for a bare name).
std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates "<base>.tmp.<random>" exclusively: a name that exists already, as a
// file or as a link, is never opened but passed over for another.
Fd create_unique(const std::string& base, std::string& name, int& err, mode_t mode = kFileMode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    try {
      name = base + ".tmp." + random_token(6);
    } catch (...) {
      err = EAGAIN;
      return Fd(-1);
    }
    int fd = ::open(name.c_str(), kWriteFlags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) return Fd(fd);
    err = errno;
    if (err != EEXIST && err != EINTR) break;
  }
  return Fd(-1);
}

// Flushes a folder's entries (a rename in it) to the disk. Some file systems
// cannot flush a folder; the file is in place all the same, so this is best
// effort.
void sync_folder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  if (!path_error(path).empty()) return std::nullopt;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::string out;
  if (!read_all(fd.get(), out)) return std::nullopt;
  return out;
}

FileRead read_regular_file(const std::string& path) {
  FileRead r;
  if (!path_error(path).empty()) return r;
  // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.ok()) {
    // Missing, or a link (ELOOP): nothing to serve.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return r;
    r.kind = FileRead::Kind::kFailed;
    return r;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    r.kind = FileRead::Kind::kFailed;
    return r;
  }
  if (!S_ISREG(st.st_mode)) return r;
  if (!read_all(fd.get(), r.bytes)) {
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

std::optional<int64_t> file_mtime_ms(const std::string& path) {
  if (!path_error(path).empty()) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// mtime_ms < 0: the file keeps the time of its writing.
static std::string write_whole_file(const std::string& path, const std::string& bytes, FileAccess access,
                                    int64_t mtime_ms) {
  if (std::string err = path_error(path); !err.empty()) return err;
  std::string tmp;
  int err = 0;
  Fd fd = create_unique(path, tmp, err, access == FileAccess::kOwnerOnly ? 0600 : kFileMode);
  if (!fd.ok()) return errno_text(err);
  auto fail = [&](int e) {
    ::unlink(tmp.c_str());
    return errno_text(e);
  };
  if (int e = write_all(fd.get(), bytes)) return fail(e);
  // The content reaches the disk before the name does, so a power loss never
  // leaves an empty file under the target's name.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (mtime_ms >= 0) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // the access time stays
    times[1].tv_sec = static_cast<time_t>(mtime_ms / 1000);
    times[1].tv_nsec = static_cast<long>(mtime_ms % 1000) * 1000000;
    if (::futimens(fd.get(), times) != 0) return fail(errno);
  }
  if (int e = fd.close()) return fail(e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  sync_folder(folder_of(path));
  return "";
}

std::string probe_writable(const std::string& dir) {
  if (std::string err = path_error(dir); !err.empty()) return err;
  std::string probe;
  int err = 0;
  Fd fd = create_unique(dir + "/.tavrin-probe", probe, err);
  if (!fd.ok()) return errno_text(err);
  int close_err = fd.close();
  if (::unlink(probe.c_str()) != 0) return errno_text(errno);
  if (close_err) return errno_text(close_err);
  return "";
}

std::string append_line(const std::string& path, const std::string& line, uint64_t limit,
                        const std::string& rotated) {
  if (std::string err = path_error(path); !err.empty()) return err;
  if (std::string err = path_error(rotated); !err.empty()) return err;
  for (int pass = 0; pass < 2; ++pass) {
    // O_NONBLOCK: a FIFO planted under the name must not hang the writer.
    Fd fd(::open(path.c_str(), kWriteFlags | O_CREAT | O_APPEND | O_NONBLOCK, kFileMode));
    if (!fd.ok()) return errno_text(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_text(errno);
    if (!S_ISREG(st.st_mode)) return errno_text(EINVAL);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (pass == 0 && size > 0 && size + line.size() > limit) {
      // Set the full file aside and start a new one. rename replaces a link
      // at `rotated` itself, never its target.
      if (::rename(path.c_str(), rotated.c_str()) != 0) return errno_text(errno);
      continue;
    }
    if (int e = write_all(fd.get(), line)) return errno_text(e);
    if (int e = fd.close()) return errno_text(e);
    return "";
  }
  return errno_text(EAGAIN);
}

#endif  // !_WIN32

namespace {

// Our paths are UTF-8 text on every system. On Windows a std::filesystem path
// made from narrow text would read it in the process's code page, so the
// text is handed over as UTF-8 explicitly, both ways.
fs::path path_of(const std::string& text) {
#ifdef _WIN32
  return fs::path(std::u8string(text.begin(), text.end()));
#else
  return fs::path(text);
#endif
}

std::string text_of(const fs::path& p) {
#ifdef _WIN32
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
#else
  return p.string();
#endif
}

}  // namespace

std::string create_directories(const std::string& path) {
  if (std::string err = path_error(path); !err.empty()) return err;
  std::error_code ec;
  fs::create_directories(path_of(path), ec);
  if (ec) return ec.message();
  if (!fs::is_directory(path_of(path), ec)) return std::strerror(ENOTDIR);
  return "";
}

std::string absolute_normalised(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path_of(path), ec);
  if (ec) p = path_of(path);
  fs::path n = p.lexically_normal();
  // A trailing separator goes, but never the root's own ("/", "C:\\").
  while (n.has_relative_path() && !n.has_filename()) n = n.parent_path();
  std::string s = text_of(n);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool is_directory(const std::string& path) {
  if (!path_error(path).empty()) return false;
  std::error_code ec;
  return fs::is_directory(path_of(path), ec);
}

bool is_regular_file(const std::string& path) {
  if (!path_error(path).empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(path_of(path), ec);
}

}  // namespace tavrin
