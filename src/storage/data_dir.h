// Where the client keeps its files: the local application-data folder joined
// with "quillnest-cli" or "quillnest-cli-{profile}".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qn {

// "profile.txt" in the working directory, trimmed; absent when missing,
// unreadable, not UTF-8 or blank.
[[nodiscard]] std::optional<std::string> read_profile();

// The folder as profile.txt names it now; creates the directory (mode 0700)
// and its parents, ignoring failure.
std::filesystem::path resolve_data_dir();

// Resolves the folder once and keeps it for the rest of the process. The
// program does this at start: were profile.txt read again at every save, an
// edit of it while the program runs would send this identity's files into
// another profile's folder and overwrite that identity.
std::filesystem::path pin_data_dir();

// Forgets the pinned folder (tests that pin one run beside others that don't).
void unpin_data_dir();

// The pinned folder (created again if it has gone missing), or, when none is
// pinned, resolve_data_dir().
std::filesystem::path data_dir();

}  // namespace qn
