// Message relay: posting, the (now empty) offline fetch and acknowledgements.
#pragma once

#include "json_errors.h"
#include "relay_context.h"

namespace qn::relay {

Response handle_send(RelayContext& ctx, const Request& req);                  // POST /send
Response handle_fetch_messages(RelayContext& ctx, const Request& req,
                               const std::string& user_id);                   // GET /messages/{id}
Response handle_ack(RelayContext& ctx, const Request& req);                   // POST /ack
// Benchmark floor: the work of /send up to the answer, without storing or pushing.
Response handle_bench_sink(RelayContext& ctx, const Request& req);            // POST /bench/sink

}  // namespace qn::relay
