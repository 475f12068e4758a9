// Small file helpers over std::filesystem that report errors as values.
// Any thread.
#pragma once

#include <optional>
#include <string>

namespace tavrin {

// Whole file as bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

// Writes `bytes` to `path` through "<path>.tmp" and one rename over the target,
// so a reader (or a crash) never sees half a file. Returns "" on success, else
// the system's error text; on failure the temporary file is removed and the
// target keeps its previous content.
std::string atomic_write(const std::string& path, const std::string& bytes);

// Creates the folder and its missing parents. "" on success, else the error text.
std::string create_directories(const std::string& path);

// Absolute, lexically normalised form against the working directory, without a
// trailing separator.
std::string absolute_normalised(const std::string& path);

bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// Text of errno, once, at the OS edge.
std::string errno_text(int err);

}  // namespace tavrin
