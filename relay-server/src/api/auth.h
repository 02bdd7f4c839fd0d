// The challenge handshake that guards the push channel.
#pragma once

#include <variant>

#include "api/relay_context.h"
#include "api/ws_admission.h"
#include "common/json_errors.h"

namespace qn::relay {

Response handle_challenge(RelayContext& ctx, const Request& req);  // GET /auth/challenge

// Decides whether GET /ws may be upgraded: the user, the live challenge and its
// signature all check out (or the operator allows the unauthenticated form).
// Any presented challenge is used up, whatever the outcome.
std::variant<WsAdmission, Response> admit_push_connection(RelayContext& ctx, const Request& req);

}  // namespace qn::relay
