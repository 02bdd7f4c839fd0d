// Maps a plain HTTP request to its handler. (The /ws upgrade is the HTTP session's.)
#pragma once

#include "api/relay_context.h"
#include "common/json_errors.h"

namespace qn::relay {

// Never throws: storage failures become 500 answers.
Response route(RelayContext& ctx, const Request& req);
// Like route, for every request: those answered after a shared commit (postings
// and acknowledgements) call `reply` later from the commit's completions, the
// others at once. `reply` is called exactly once.
void route_async(RelayContext& ctx, const Request& req, const Reply& reply);

}  // namespace qn::relay
