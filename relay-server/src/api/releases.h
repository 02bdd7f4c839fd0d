// Release manifests, signed offline and served as files.
#pragma once

#include "api/relay_context.h"
#include "common/json_errors.h"

namespace qn::relay {

// GET /version?platform=P: the manifest P.json, or 200 {"status":"none"}.
Response handle_version(RelayContext& ctx, const Request& req);

}  // namespace qn::relay
