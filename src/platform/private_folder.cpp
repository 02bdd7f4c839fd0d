#include "platform/private_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qn {

#ifdef _WIN32

std::filesystem::path update_work_folder(std::string& error) {
  // The per-user temporary folder (under the user's profile) is already
  // closed to other users.
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) error = ec.message();
  return temp;
}

std::string ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return ec ? ec.message() : std::string();
}

#else

std::filesystem::path update_work_folder(std::string& error) {
  // A relative XDG_CACHE_HOME is invalid by the XDG rules and is ignored.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "quillnest-cli";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".cache" / "quillnest-cli";
  }
  error = "cannot determine the cache folder (HOME is not set)";
  return {};
}

std::string ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return folder.parent_path().string() + ": " + ec.message();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return folder.string() + ": " + std::strerror(errno);
  }
  // lstat, not stat: a link planted in the folder's place is refused, not followed.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return folder.string() + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return folder.string() + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a directory";
  if (st.st_uid != ::geteuid()) return folder.string() + " is owned by another user";
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return folder.string() + ": " + std::strerror(errno);
  }
  return {};
}

#endif

}  // namespace qn
