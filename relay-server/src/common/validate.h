// Shape checks on values that arrive from the network.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/user_id.h"  // is_user_id: the user-id rule the client shares
#include "base/utf8.h"     // utf8_length

namespace qn::relay {

// Exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

// A 32-byte public key as 64 lowercase hex characters.
inline bool is_key_hex(std::string_view text) { return is_lower_hex(text, 64); }

}  // namespace qn::relay
