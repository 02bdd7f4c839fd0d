// Per-user folders of the operating system.
#pragma once

#include <filesystem>
#include <optional>

namespace qn {

// The current user's local application-data folder, absent when it cannot be
// determined. Linux: $XDG_DATA_HOME when set and absolute, else
// $HOME/.local/share. Windows: the local application-data known folder.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data_folder();

// The current user's configuration folder, absent when it cannot be
// determined. Linux: $XDG_CONFIG_HOME when set and absolute, else
// $HOME/.config. Windows: the (roaming) application-data known folder.
[[nodiscard]] std::optional<std::filesystem::path> user_config_folder();

}  // namespace qn
