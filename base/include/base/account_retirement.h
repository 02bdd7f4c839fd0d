// Retiring an identity at the relay when its owner resets their account, so
// that whoever still writes to it is told instead of waiting for ever.
//
// The client posts {"signature", "user_id"} to kRetirePath: an Ed25519
// signature, with the identity's key, over the UTF-8 bytes of
// retirement_statement(user_id). The statement names its purpose, so no
// signature made for another purpose (a push channel's challenge, which is 64
// hex digits; a signed pre-key, 32 raw bytes) can stand for it. A replay does
// nothing: a retired id stays retired.
//
// Each message the relay still held for the id becomes a notice for its
// sender, a receipt marked kResetNoticeMember, acknowledged like a message
// under its own "id":
//
//   {"id":"reset:<message id>","message_id":"<message id>",
//    "recipient_reset":true,"sender_pk":"<the retired id>",
//    "timestamp":<ms>,"type":"receipt"}
#pragma once

#include <string>
#include <string_view>

namespace qn {

inline constexpr std::string_view kRetirePath = "/account/retire";
inline constexpr const char* kResetNoticeMember = "recipient_reset";
inline constexpr std::string_view kResetNoticePrefix = "reset:";
// The status a relay answers a post to a retired id with.
inline constexpr long kRetiredStatus = 410;

inline std::string retirement_statement(std::string_view user_id) {
  return "quillnest account retired by its owner: " + std::string(user_id);
}

}  // namespace qn
