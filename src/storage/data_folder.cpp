/*
 * Works out the data folder's path from a base folder and a profile, then gives file paths and
 * writes inside it. open_data_folder only computes the path; the directory is made when path()
 * runs, which file() calls and both write() overloads reach through file(). A folder deleted while
 * the program runs is therefore made again at the next write.
 */
#include "storage/data_folder.h"

#include <system_error>

#include "base/utf8.h"
#include "platform/folders.h"
#include "platform/utf8_path.h"
#include "storage/atomic_file.h"
#include "text/white_space.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

void create_owner_only(const fs::path& dir) {
  std::error_code ec;
  // The result is true only when the folder was made here, so one that already exists keeps its
  // modes.
  if (fs::create_directories(dir, ec)) {
    // Only the folder created here is narrowed; parents keep their usual modes.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
}

}  // namespace

DataFolder::DataFolder(fs::path dir, std::shared_ptr<FileWriter> writer)
    : dir_(std::move(dir)), writer_(std::move(writer)) {}

const fs::path& DataFolder::path() const {
  create_owner_only(dir_);
  return dir_;
}

fs::path DataFolder::file(std::string_view name) const { return path() / utf8_path(name); }

WriteResult DataFolder::write(std::string_view name, std::string_view content) const {
  // The one-element span points at the parameter, which lives only until this call returns, so a
  // writer must not keep it.
  return write(name, std::span<const std::string_view>(&content, 1));
}

WriteResult DataFolder::write(std::string_view name,
                              std::span<const std::string_view> pieces) const {
  return writer_->write(file(name), pieces);
}

std::optional<std::string> read_profile(const fs::path& profile_file) {
  const std::optional<std::string> raw = read_file(profile_file);
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  std::string profile = trim_whitespace(*raw);
  // A blank file counts as no profile, which gives "quillnest-cli" and not "quillnest-cli-".
  if (profile.empty()) return std::nullopt;
  return profile;
}

// Without a base, the profile "work" gives "quillnest-cli-work" in the working folder.
fs::path data_folder_path(const std::optional<fs::path>& base,
                          const std::optional<std::string>& profile) {
  // The profile is used as written; it is the user's own choice of folder name.
  return base.value_or(fs::path(".")) /
         utf8_path(profile ? "quillnest-cli-" + *profile : std::string("quillnest-cli"));
}

DataFolder open_data_folder() { return open_data_folder(std::nullopt); }

DataFolder open_data_folder(const std::optional<std::string>& chosen_profile) {
  // profile.txt is read only when no profile was passed in.
  return DataFolder(data_folder_path(local_app_data_folder(),
                                     chosen_profile ? chosen_profile : read_profile("profile.txt")));
}

}  // namespace qn
