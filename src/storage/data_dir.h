// Where the client keeps its files: the local application-data folder joined
// with "quillnest-cli" or "quillnest-cli-{profile}".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qn {

// "profile.txt" in the working directory, trimmed; absent when missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> read_profile();

// Computed afresh on every call (profile.txt is re-read); creates the directory
// (mode 0700) and its parents, ignoring failure.
std::filesystem::path data_dir();

}  // namespace qn
