// The release archives of --release-dir, served read-only for download.
#pragma once

#include <filesystem>
#include <string>

#include "api/relay_context.h"
#include "common/json_errors.h"

namespace qn::relay {

// The path the archives are served under: "/releases/{name}".
inline constexpr const char* kReleaseFilesPath = "/releases/";

// The one rule for what the release folder serves, manifests and archives
// alike: a regular file itself, never a symbolic link (which could lead to a
// file elsewhere that the operator never meant to publish).
bool is_servable_release_file(const std::filesystem::directory_entry& entry);
bool is_servable_release_file(const std::filesystem::path& file);

// GET /releases/{name}: the archive of that name, found by listing the
// release folder (never by joining the name to a path), when it is a
// regular file whose name ends in ".zip". 404 for anything else.
Response handle_release_file(RelayContext& ctx, const std::string& name);

}  // namespace qn::relay
