// The release archives of --release-dir, served read-only for download.
#pragma once

#include <string>

#include "json_errors.h"
#include "relay_context.h"

namespace qn::relay {

// The path the archives are served under: "/releases/{name}".
inline constexpr const char* kReleaseFilesPath = "/releases/";

// GET /releases/{name}: the archive of that name, found by listing the
// release folder (never by joining the name to a path), when it is a
// regular file whose name ends in ".zip". 404 for anything else.
Response handle_release_file(RelayContext& ctx, const std::string& name);

}  // namespace qn::relay
