// The SHA-256 digest of a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qn {

// 64 lowercase hex digits; absent on a read error, with `error` set to the
// system's text. The file is read in pieces, so its size does not matter.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& file, std::string& error);

}  // namespace qn
