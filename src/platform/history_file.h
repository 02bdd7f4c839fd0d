// The history file: a "#V2" header line, then one line per entry, oldest
// first, with backslash written as "\\" and line feed as "\n" inside an entry.
// A file without that header (an older format) is read line by line with
// every line, the first included, taken unchanged.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qn {

std::string encode_history(const std::vector<std::string>& entries);
std::vector<std::string> decode_history(const std::string& text);

// Reads the whole file under an exclusive lock. False when it cannot be opened
// or read (a missing file included); `entries` is then untouched.
[[nodiscard]] bool read_history_file(const std::filesystem::path& file, std::vector<std::string>& entries);

// Creates or truncates the file (new files get mode 0600: it holds typed
// commands) and writes `entries` whole, under an exclusive lock.
[[nodiscard]] bool write_history_file(const std::filesystem::path& file,
                        const std::vector<std::string>& entries);

}  // namespace qn
