// Shape checks on values that arrive from the network.
#pragma once

#include <cstddef>
#include <string_view>

namespace qn::relay {

// Exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

// A user id: the first 16 characters of an X25519 public key's hex text.
inline bool is_user_id(std::string_view text) { return is_lower_hex(text, 16); }

// A 32-byte public key as 64 lowercase hex characters.
inline bool is_key_hex(std::string_view text) { return is_lower_hex(text, 64); }

// Number of code points in valid UTF-8 text (the JSON parser has checked validity).
std::size_t utf8_length(std::string_view text);

}  // namespace qn::relay
