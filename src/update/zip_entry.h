// Taking one file out of a ZIP archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qn {

// Writes the decompressed content of the entry named exactly `entry_name`
// (the full name inside the archive, so "bin/x" is not "x") to `target`
// with mode 0700. Entries stored or compressed with any method this build's
// ZIP library decodes are read; encrypted entries are refused. On failure
// returns the text: the ZIP library's, "{entry_name} not found in release
// ZIP", or the system's for a write.
std::optional<std::string> extract_zip_entry(const std::filesystem::path& archive,
                                             const std::string& entry_name,
                                             const std::filesystem::path& target);

}  // namespace qn
