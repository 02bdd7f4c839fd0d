// Where an update's files go, and the executable it replaces.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qn {

struct UpdateLocations {
  std::filesystem::path work_folder;  // private to the user (see private_folder.h)
  std::filesystem::path executable;   // the running executable, to be replaced

  std::filesystem::path update_dir() const { return work_folder / "quillnest_cli_update"; }
  std::filesystem::path archive() const { return update_dir() / "update.zip"; }
  std::filesystem::path extract_dir() const { return update_dir() / "new"; }
  std::filesystem::path new_executable() const;  // extract_dir() / the build's executable name
  std::filesystem::path script() const { return work_folder / "quillnest_cli_update.bat"; }
  std::filesystem::path log() const { return work_folder / "quillnest_cli_update.log"; }
};

// The user's private update folder (created, and refused when another user
// could have put anything into it) and the running executable's path.
// Absent with `error` set when either cannot be had.
std::optional<UpdateLocations> find_update_locations(std::string& error);

}  // namespace qn
