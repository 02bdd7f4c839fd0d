// Identity registration and lookup.
#pragma once

#include "api/relay_context.h"
#include "common/json_errors.h"

namespace qn::relay {

Response handle_register(RelayContext& ctx, const Request& req);           // POST /register
Response handle_register_identity(RelayContext& ctx, const Request& req);  // POST /register/identity
Response handle_registration_key(RelayContext& ctx);  // GET /register/key
Response handle_get_identity(RelayContext& ctx, const std::string& user_id);  // GET /identity/{id}

}  // namespace qn::relay
