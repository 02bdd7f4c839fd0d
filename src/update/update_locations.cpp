/*
 * Collects the paths an update works with, stopping at the first one that cannot be had.
 */
#include "update/update_locations.h"

#include "build_config.h"
#include "platform/private_folder.h"
#include "platform/self_exec.h"

namespace qn {

std::filesystem::path UpdateLocations::new_executable() const {
  return extract_dir() / qn::config::EXE_NAME;
}

std::optional<UpdateLocations> find_update_locations(std::string& error) {
  UpdateLocations where;
  where.work_folder = update_work_folder(error);
  if (where.work_folder.empty()) return std::nullopt;
  // An empty text means the folder was accepted. This runs before the locations are returned, so
  // no caller gets an unchecked work folder.
  if (std::string refused = ensure_private_folder(where.work_folder); !refused.empty()) {
    error = "unsafe update folder: " + refused;
    return std::nullopt;
  }
  where.executable = running_executable(error);
  if (where.executable.empty()) return std::nullopt;
  return where;
}

}  // namespace qn
