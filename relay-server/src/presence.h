// Presence lookups.
#pragma once

#include "json_errors.h"
#include "relay_context.h"

namespace qn::relay {

Response handle_presence_query(RelayContext& ctx, const Request& req);  // POST /presence/query

}  // namespace qn::relay
