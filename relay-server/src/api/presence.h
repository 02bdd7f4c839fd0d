// Presence lookups.
#pragma once

#include "api/relay_context.h"
#include "common/json_errors.h"

namespace qn::relay {

Response handle_presence_query(RelayContext& ctx, const Request& req);  // POST /presence/query

}  // namespace qn::relay
