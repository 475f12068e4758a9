// Small file helpers that report errors as values, and the one way this
// program writes a file.
//
// Every file the program writes goes through atomic_write (whole files) or
// append_line (the relay log). Neither follows a symbolic link at the file's
// own name: a link planted in a folder never makes us write into its target.
// A whole file is written to a temporary file of a unique name in the same
// folder, created exclusively, flushed to the disk, renamed over the target,
// and the folder is flushed too; so a reader, a second writer or a power loss
// sees the old file or the new one, whole, never a mixture or an empty file.
//
// A path holding a NUL byte (or, on Windows, a character that no path may
// hold) is refused by every helper here with path_error's text: the system
// would otherwise silently cut it at the NUL.
//
// Any thread. Two threads or processes may write one file at once; the last
// rename wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// "" when the system can take `path` as it stands; otherwise the text of an
// invalid argument.
std::string path_error(const std::string& path);

// Whole file as bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

// A file read for a download: what lies at the path is taken as it is, never
// through a link.
struct FileRead {
  enum class Kind {
    kAbsent,  // nothing there, or not a regular file (a folder, a link, ...)
    kRead,    // `bytes` holds the whole file
    kFailed,  // a regular file that could not be opened or read
  };
  Kind kind = Kind::kAbsent;
  std::string bytes;
};
FileRead read_regular_file(const std::string& path);

// Who may read a file written: everybody on the machine (the usual mode), or
// its owner alone (a file holding a secret).
enum class FileAccess { kShared, kOwnerOnly };

// Replaces `path` with `bytes` in one step, as set out above. Returns "" on
// success, else the system's error text; on failure the temporary file is
// removed and the target keeps its previous content.
std::string atomic_write(const std::string& path, const std::string& bytes,
                         FileAccess access = FileAccess::kShared);

// The same, with the new file's modification time set to `mtime_ms`
// (milliseconds since 1970-01-01 UTC) before it takes the target's name, so
// the file never shows another time.
std::string atomic_write(const std::string& path, const std::string& bytes, int64_t mtime_ms);

// The modification time of the file at `path` (not through a link), in
// milliseconds since 1970-01-01 UTC; nullopt when there is no such file.
std::optional<int64_t> file_mtime_ms(const std::string& path);

// Checks that files can be created in the folder `dir` by creating a probe
// file there the way atomic_write creates its temporary file, and removing
// it. "" when that worked, else the system's error text.
std::string probe_writable(const std::string& dir);

// Appends `line` to the file `path`, created when missing, not through a
// link. When the file would grow past `limit` bytes, it is first renamed to
// `rotated` (replacing an older one), and the line starts a new file; so each
// of the two stays within `limit` unless one line is longer. "" on success,
// else the system's error text.
std::string append_line(const std::string& path, const std::string& line, uint64_t limit,
                        const std::string& rotated);

// Creates the folder and its missing parents. "" on success, else the error text.
std::string create_directories(const std::string& path);

// Absolute, lexically normalised form against the working directory, without a
// trailing separator.
std::string absolute_normalised(const std::string& path);

// False for a path that path_error refuses.
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// Text of errno, once, at the OS edge.
std::string errno_text(int err);

}  // namespace tavrin
