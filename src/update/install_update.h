// Downloading, checking and unpacking a release the release check accepted.
#pragma once

#include <optional>
#include <string>

#include "update/download.h"
#include "update/release_info.h"
#include "update/update_locations.h"

namespace qn {

// Prepares `release` for the swap: the archive is downloaded into a freshly
// emptied update folder, must start like a ZIP archive and have exactly the
// signed SHA-256 digest; the build's executable is taken from its top level.
// On Windows builds the swap script is written too. Nothing is started and
// the running executable is not touched. Returns the error text on failure.
std::optional<std::string> install_update(const ReleaseInfo& release);

// The same with the locations and download settings given (tests).
std::optional<std::string> install_update(const ReleaseInfo& release, const UpdateLocations& where,
                                          const DownloadOptions& download);

}  // namespace qn
