#include "storage/data_dir.h"

#include <system_error>

#include "platform/folders.h"
#include "storage/atomic_file.h"
#include "storage/utf8_text.h"

namespace qn {

namespace fs = std::filesystem;

std::optional<std::string> read_profile() {
  const std::optional<std::string> raw = read_file("profile.txt");
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  std::string profile = trim_unicode_space(*raw);
  if (profile.empty()) return std::nullopt;
  return profile;
}

fs::path data_dir() {
  const fs::path base = local_app_data_folder().value_or(fs::path("."));
  const std::optional<std::string> profile = read_profile();
  // The profile is used as written; it is the user's own choice of folder name.
  const fs::path dir = base / (profile ? "quillnest-cli-" + *profile : std::string("quillnest-cli"));
  std::error_code ec;
  if (fs::create_directories(dir, ec)) {
    // Only the folder created here is narrowed; parents keep their usual modes.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  return dir;
}

}  // namespace qn
