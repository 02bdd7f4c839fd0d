// /update: shows a newer signed release and installs it after the user agrees.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/app/app_state.h"
#include "platform/line_editor.h"
#include "update/release_check.h"
#include "update/release_info.h"

namespace qn {

// The services /update relies on, replaceable so the dialogue can be tried
// without a relay or an installer.
struct UpdateActions {
  // The release check: the offer, or why there is none.
  std::function<ReleaseCheckResult()> check;
  // Prepares the release for installation; an error text on failure.
  std::function<std::optional<std::string>(const ReleaseInfo&)> install;
  // Hands over to the prepared installer and ends the process.
  std::function<void(const AppHandle&)> restart;
};

UpdateActions default_update_actions(const RelaySettings& relay);

void update_command(const AppHandle& app, LineEditor& editor, const UpdateActions& actions);

// The changelog block: the whole text up to 20 lines, else the first 20 lines
// and a count of the rest. Empty for an empty changelog.
std::string format_changelog(const std::string& changelog);

}  // namespace qn
