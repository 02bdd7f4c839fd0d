// Replacing the running executable's file on a system where a file in use can
// be renamed over (Linux): no helper script, no moment without a program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/update_log.h"

namespace qn {

struct SwapPaths {
  std::filesystem::path exe;         // the running executable, replaced in place
  std::filesystem::path new_exe;     // the extracted new executable
  std::filesystem::path update_dir;  // removed after a successful swap
};

// The name the old executable is kept under, beside it, while the swap runs.
inline constexpr const char* OLD_EXE_NAME = "quillnest-cli.old";

// Puts `new_exe` in place of `exe`: the old file is kept as OLD_EXE_NAME
// beside it (a second name for the same file, so `exe` never disappears);
// the new content is written to a temporary file in the same folder with
// the old file's permissions, flushed, and renamed over `exe`, which is
// atomic. Every step is logged with the same lines as the Windows script.
// When a step fails the old executable is put back and the error returned;
// on success the old copy and the update folder are removed.
std::optional<std::string> swap_executable(const SwapPaths& paths, UpdateLog& log);

}  // namespace qn
