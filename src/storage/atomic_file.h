// Whole-file writes that never leave a half-written file behind: a temporary
// file in the same directory, flushed to disk, then renamed over the target.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qn {

// Mode 0600. Returns false (and leaves any old file intact) on failure.
bool write_file_atomic(const std::filesystem::path& file, std::string_view content);

// The same, with the content given as consecutive pieces, so a large document
// assembled from cached parts is written without first copying it into one
// buffer.
bool write_file_atomic(const std::filesystem::path& file,
                       std::span<const std::string_view> pieces);

// The whole file as text; absent when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace qn
