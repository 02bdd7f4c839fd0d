/*
 * Answers a download request with one zip archive from the configured release folder. The name is
 * screened first, then matched against the folder's entries, and the matching entry must still
 * pass the file-type check. An unset folder, a bad name and an unsuitable file all get the same
 * 404.
 */
#include "api/release_files.h"

#include <filesystem>

namespace qn::relay {
namespace {

// Names that could be a file of the folder at all: no separators, no dot
// names (".." or the publisher's hidden temporaries), an archive.
bool plausible_archive_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end after the
  // backslash.
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
  return name.size() > 4 && name.ends_with(".zip");
}

}  // namespace

bool is_servable_release_file(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry.symlink_status(ec));
}

bool is_servable_release_file(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec));
}

Response handle_release_file(RelayContext& ctx, const std::string& name) {
  const Response missing = error_response(404, "no such release file");
  if (!ctx.options.release_dir || !plausible_archive_name(name)) return missing;
  std::error_code ec;
  // A folder that cannot be opened or read on sets ec, which ends the loop in the 404 instead of
  // throwing.
  for (std::filesystem::directory_iterator it(*ctx.options.release_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string() != name) continue;
    if (!is_servable_release_file(*it)) return missing;
    Response found{200, "", "application/zip"};
    found.file = it->path();
    return found;
  }
  return missing;
}

}  // namespace qn::relay
