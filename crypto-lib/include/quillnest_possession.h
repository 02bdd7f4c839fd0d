// Proof of holding an X25519 secret, made and checked by either side of a
// Diffie-Hellman agreement. Apart from quillnest_crypto.h, which nearly every
// file includes, so that only its users depend on it.
#pragma once

#include <string>
#include <string_view>

#include "quillnest_crypto.h"

namespace qn::crypto {

// HMAC-SHA-256 over `statement`, keyed by HKDF-SHA-256 (zero salt, info
// "QuillNest key possession") of the X25519 shared secret of `secret_hex` and
// `public_hex`; 64 hex. Fails for bad key text and for a low-order public
// key, whose shared secret is zero and proves nothing.
Result<std::string> x25519_possession_mac(std::string_view secret_hex,
                                          std::string_view public_hex,
                                          std::string_view statement);

}  // namespace qn::crypto
