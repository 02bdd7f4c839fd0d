// Telling a sender that its message could not be read.
//
// An acknowledgement may carry "unreadable": true: the recipient took the
// message but could not decrypt it. Besides removing the message, the relay
// then holds a notice for the original sender, in the same transaction, and
// pushes it like any held message, so a sender that is offline gets it when
// it comes back:
//
//   {"id":"unreadable:<message id>","message_id":"<message id>",
//    "sender_pk":"<the recipient's user id>","timestamp":<ms>,
//    "type":"receipt","unreadable":true}
//
// Its kind is that of a delivery receipt, which a client that does not know
// the member passes over without storing, showing or acknowledging it. A
// client that knows it acknowledges it like a message, under its "id" and
// "sender_pk". A notice nobody acknowledges is held at most a day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_errors.h"
#include "store/storage.h"

namespace qn::relay {

inline constexpr std::int64_t kNoticeLifeMs = 24LL * 60 * 60 * 1000;

// The notice for the original sender of `removed`, stored at `now_ms` by a
// relay that holds messages `ttl_ms` long.
HeldNotice unreadable_notice(const HeldMessage& removed, std::int64_t now_ms,
                             std::int64_t ttl_ms);

}  // namespace qn::relay
