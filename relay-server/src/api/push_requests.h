// Requests a client makes on its own signed push connection: posting an
// envelope and acknowledging messages. They take the same path as POST /send
// and POST /ack (same checks, limits, storage, fan-out, receipts and answers),
// and save the client an HTTP exchange per message.
//
//   post: the posted envelope with "request":"post" and "request_id" besides.
//   ack:  {"request":"ack","request_id":R,"acks":[{message_id, sender_pk,
//          receipt_type?, unreadable?}, ...]}  (1 to kMaxAcksPerRequest)
//
// Every request is answered once, after its change is durable (or at once when
// refused), with the HTTP answer's status and body:
//   {"body":{...},"request_id":R,"status":200,"type":"answer"}
// R is the request's own id, or null when it had none that could be read.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/envelope_convert.h"
#include "api/relay_context.h"
#include "common/json_errors.h"

namespace qn::relay {

// The upgrade answer's header by which the relay offers these requests. A
// client that does not look for it sees no change on the connection: nothing
// is sent on it that such a client did not already get.
inline constexpr std::string_view kRequestsOfferHeader = "X-Quillnest-Requests";
inline constexpr std::string_view kRequestsOffered = "post, ack";

// What a post's own members add to its envelope, besides the id's JSON text:
// ,"request":"post","request_id": and a little room for blanks.
inline constexpr std::size_t kPostMembersSize = 48;
// The largest request id as JSON text (128 characters, each escaped as \uXXXX).
inline constexpr std::size_t kMaxRequestIdJson = 2 + 128 * 6;

struct PushRequester {
  std::string user_id;
  std::string remote;  // the address the connection came from
  bool authenticated = false;
};

// Takes one answer frame, from any thread.
using FrameAnswer = std::function<void(std::shared_ptr<const std::string>)>;

// Handles one text frame from `who`. An envelope is refused with 413 past
// `max_body` bytes (the limit of POST /send), like the HTTP form.
void handle_push_request(RelayContext& ctx, const PushRequester& who, std::string_view frame,
                         std::size_t max_body, const FrameAnswer& answer);

// The answer frame for the request `request_id_json` (JSON text; empty: null).
std::string answer_frame(std::string_view request_id_json, const Response& response);

}  // namespace qn::relay
