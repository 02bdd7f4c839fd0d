// Release manifests, signed offline and served as files.
#pragma once

#include "json_errors.h"
#include "relay_context.h"

namespace qn::relay {

Response handle_version(RelayContext& ctx, const Request& req);  // GET /version?platform=P

}  // namespace qn::relay
