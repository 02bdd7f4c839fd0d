#include "storage/data_dir.h"

#include <mutex>
#include <system_error>

#include "platform/folders.h"
#include "platform/utf8_path.h"
#include "storage/atomic_file.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

struct Pinned {
  std::mutex mu;
  std::optional<fs::path> dir;
};

Pinned& pinned() {
  static Pinned* const p = new Pinned;  // never destroyed: saves may run during exit
  return *p;
}

void create_owner_only(const fs::path& dir) {
  std::error_code ec;
  if (fs::create_directories(dir, ec)) {
    // Only the folder created here is narrowed; parents keep their usual modes.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
}

}  // namespace

std::optional<std::string> read_profile() {
  const std::optional<std::string> raw = read_file("profile.txt");
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  std::string profile = trim_whitespace(*raw);
  if (profile.empty()) return std::nullopt;
  return profile;
}

fs::path resolve_data_dir() {
  const fs::path base = local_app_data_folder().value_or(fs::path("."));
  const std::optional<std::string> profile = read_profile();
  // The profile is used as written; it is the user's own choice of folder name.
  const fs::path dir =
      base / utf8_path(profile ? "quillnest-cli-" + *profile : std::string("quillnest-cli"));
  create_owner_only(dir);
  return dir;
}

fs::path pin_data_dir() {
  const fs::path dir = resolve_data_dir();
  Pinned& p = pinned();
  std::lock_guard lock(p.mu);
  p.dir = dir;
  return dir;
}

void unpin_data_dir() {
  Pinned& p = pinned();
  std::lock_guard lock(p.mu);
  p.dir.reset();
}

fs::path data_dir() {
  std::optional<fs::path> dir;
  {
    Pinned& p = pinned();
    std::lock_guard lock(p.mu);
    dir = p.dir;
  }
  if (!dir) return resolve_data_dir();
  create_owner_only(*dir);
  return *dir;
}

}  // namespace qn
