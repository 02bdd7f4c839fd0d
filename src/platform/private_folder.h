// A folder only the current user can use, for files that will be executed.
#pragma once

#include <filesystem>
#include <string>

namespace qn {

// The folder for the self-update's files. Linux: "quillnest-cli" in
// $XDG_CACHE_HOME when it is set and absolute, else in $HOME/.cache.
// Windows: the user's own temporary folder. Empty, with `error` set, when
// neither can be determined.
std::filesystem::path update_work_folder(std::string& error);

// Creates `folder` (and missing parents) and makes sure nobody else can put
// files into it: on Linux it must be a real directory, not a symbolic link,
// owned by this user; it is created with mode 0700 and narrowed to 0700 when
// it is wider. Returns an empty text on success, else why it is refused.
std::string ensure_private_folder(const std::filesystem::path& folder);

}  // namespace qn
