// Whole-file writes that never leave a half-written file behind: a temporary
// file in the same directory, flushed to disk, then renamed over the target.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace qn {

// The outcome of one write: true when the file now holds the new content.
struct [[nodiscard]] WriteResult {
  std::error_code error;  // why the write failed; empty on success
  // Another program held the file open (Windows refuses to replace it then):
  // the same write a moment later will likely succeed.
  bool held_open = false;
  explicit operator bool() const noexcept { return !error; }
};

// Mode 0600. On failure the old file is left intact and the temporary removed.
// Never waits: a caller that holds a lock retries a held-open file after
// letting go of it (see retry_while_held_open).
[[nodiscard]] WriteResult write_file_atomic(const std::filesystem::path& file,
                                            std::string_view content);

// The same, with the content given as consecutive pieces, so a large document
// assembled from cached parts is written without first copying it into one
// buffer.
[[nodiscard]] WriteResult write_file_atomic(const std::filesystem::path& file,
                                            std::span<const std::string_view> pieces);

// True for the names write_file_atomic gives its temporary files
// (".{name}.tmp-" and 16 lowercase hex digits).
bool is_write_temporary_name(std::string_view file_name);

// Deletes the temporaries a killed process left in `dir`: regular files whose
// name is_write_temporary_name; anything else stays. They can hold a whole
// copy of a data file, secret keys included. Returns how many were removed.
std::size_t remove_write_temporaries(const std::filesystem::path& dir);

// The whole file as text; absent when it cannot be read.
[[nodiscard]] std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace qn
