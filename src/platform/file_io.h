// Opening files by a std::filesystem::path whole: on Windows the name goes to
// the system in UTF-16, so no character of it is lost to a code page.
#pragma once

#include <cstdio>
#include <filesystem>

namespace qn {

// std::fopen by path; nullptr with errno set on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Creates or truncates `path` for writing as bytes, with `mode` for a new
// file, not inherited by programs the client starts. A descriptor, or -1 with
// errno set.
int create_file(const std::filesystem::path& path, int mode);

// Flushes what was written through `fd` to the disk: 0, or -1 with errno set.
int sync_file(int fd);

}  // namespace qn
