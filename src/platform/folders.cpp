/*
 * Finds per-user folders through the shell on Windows and through environment variables elsewhere.
 * The variable-based paths are only put together here; whether the folder exists is left to the
 * caller.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace qn {

#ifdef _WIN32

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(hr) && raw != nullptr) result = std::filesystem::path(raw);
  // The buffer must be freed even when the call failed, and null is allowed. The path above
  // already holds its own copy.
  CoTaskMemFree(raw);
  return result;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_folder() {
  return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> user_config_folder() {
  return known_folder(FOLDERID_RoamingAppData);
}

#else

std::optional<std::filesystem::path> local_app_data_folder() {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  // An empty HOME counts as unset; joined as it is, it would give ".local/share" relative to the
  // working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_config_folder() {
  // A relative value such as "conf" is passed over, and HOME decides.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".config";
  }
  return std::nullopt;
}

#endif

}  // namespace qn
