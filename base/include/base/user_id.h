// Who a person is to the relay: the user id, the first 16 lowercase hex digits
// of their X25519 public key. The client files chats and acknowledges under it,
// the relay queues and routes by it; both derive and check it here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

inline constexpr std::size_t kUserIdLength = 16;

// The user id of a public key's hex text: its first 16 bytes, moved back to a
// character boundary when the text is not hex, so text from outside is never
// cut inside a character. Text shorter than that is returned whole.
std::string user_id_of(std::string_view public_key_hex);

// Exactly 16 characters of 0-9 and a-f.
bool is_user_id(std::string_view text);

}  // namespace qn
