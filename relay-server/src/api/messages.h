// Message relay: posting, the (now empty) offline fetch and acknowledgements.
#pragma once

#include "api/relay_context.h"
#include "common/json_errors.h"

namespace qn::relay {

// Postings and acknowledgements are answered through `reply` once their change
// is committed (from the commit's completions), or at once when refused.
// Calling `reply` (or queuing) is their last step: if they throw, neither happened.
void handle_send(RelayContext& ctx, const Request& req, const Reply& reply);  // POST /send
Response handle_fetch_messages(RelayContext& ctx, const Request& req,
                               const std::string& user_id);                   // GET /messages/{id}
void handle_ack(RelayContext& ctx, const Request& req, const Reply& reply);   // POST /ack
// Benchmark floor: the work of /send up to the answer, without storing or pushing.
Response handle_bench_sink(RelayContext& ctx, const Request& req);            // POST /bench/sink

}  // namespace qn::relay
