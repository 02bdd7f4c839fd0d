// Message relay: posting, the (now empty) offline fetch and acknowledgements.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "api/envelope_convert.h"
#include "api/relay_context.h"
#include "common/json_errors.h"
#include "store/group_commit.h"

namespace qn::relay {

// Postings and acknowledgements are answered through `reply` once their change
// is committed (from the commit's completions), or at once when refused.
// Calling `reply` (or queuing) is their last step: if they throw, neither happened.
void handle_send(RelayContext& ctx, const Request& req, const Reply& reply);  // POST /send
Response handle_fetch_messages(RelayContext& ctx, const Request& req,
                               const std::string& user_id);                   // GET /messages/{id}
void handle_ack(RelayContext& ctx, const Request& req, const Reply& reply);   // POST /ack

// The cores behind both wire forms (POST /send and /ack, and their frames on a
// push connection), so the checks, limits, storage and fan-out are one path.
// Posts an envelope already converted at `now_ms`, from `remote` (the posting
// address its held bytes are counted under).
void post_envelope(RelayContext& ctx, ConvertedEnvelope&& env, const std::string& remote,
                   std::int64_t now_ms, const Reply& reply);
// Reads one acknowledgement {message_id, sender_pk, receipt_type?, unreadable?}:
// the change to queue, or the 400 answer that refuses it.
std::variant<QueuedChange, Response> read_acknowledgement(RelayContext& ctx,
                                                          const nlohmann::json& body);
// The same from its members as read in one pass (a request on a push connection).
std::variant<QueuedChange, Response> read_acknowledgement(RelayContext& ctx, AckFields&& ack);
// Queues an acknowledgement read above; answers once it is committed.
void submit_acknowledgement(RelayContext& ctx, QueuedChange&& change, const Reply& reply);

// Benchmark floor: the work of /send up to the answer, without storing or pushing.
Response handle_bench_sink(RelayContext& ctx, const Request& req);            // POST /bench/sink

}  // namespace qn::relay
