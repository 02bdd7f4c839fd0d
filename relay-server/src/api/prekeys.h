// Pre-key bundles: upload and hand-out.
#pragma once

#include "api/relay_context.h"
#include "common/json_errors.h"

namespace qn::relay {

Response handle_prekey_upload(RelayContext& ctx, const Request& req);      // POST /prekey/upload
Response handle_get_prekey(RelayContext& ctx, const std::string& user_id);  // GET /prekey/{id}

}  // namespace qn::relay
