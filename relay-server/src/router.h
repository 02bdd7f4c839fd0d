// Maps a plain HTTP request to its handler. (The /ws upgrade is the HTTP session's.)
#pragma once

#include "json_errors.h"
#include "relay_context.h"

namespace qn::relay {

// Never throws: storage failures become 500 answers.
Response route(RelayContext& ctx, const Request& req);

}  // namespace qn::relay
