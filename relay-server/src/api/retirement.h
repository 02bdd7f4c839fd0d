// POST /account/retire: the owner of an id, resetting their account, retires
// it (the request and the notice are described in base/account_retirement.h).
// The relay then deletes the id's registration and pre-keys (a lookup still
// answers its keys, marked retired), refuses to register it
// again and refuses posts to it (410), and turns every message it still held
// for the id into a notice for that message's sender.
#pragma once

#include <cstdint>
#include <optional>

#include "api/relay_context.h"

namespace qn::relay {

Response handle_retire(RelayContext& ctx, const Request& req);

// The notice for the sender of `removed`, a message held for a retired id;
// nothing for one that is itself a notice (or names no sender). It expires
// when the message would have.
std::optional<HeldNotice> reset_notice(const HeldMessage& removed, std::int64_t now_ms);

}  // namespace qn::relay
