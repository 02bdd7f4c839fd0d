/*
 * Computes an HMAC over a statement with a key derived from an X25519 agreement, so the holder of
 * either secret key, given the other's public key, gets the same hex value.
 */
#include "quillnest_possession.h"

#include <sodium.h>

#include "crypto_internal.h"

namespace qn::crypto {

Result<std::string> x25519_possession_mac(std::string_view secret_hex,
                                          std::string_view public_hex,
                                          std::string_view statement) {
  auto shared = x25519_dh(secret_hex, public_hex);
  if (!shared) return shared.error();
  detail::WipeOnExit shared_guard(shared.value());
  // Such a key gives an all-zero agreement whatever the secret is, so the MAC would prove nothing
  // about holding it.
  if (sodium_is_zero(shared.value().data(), shared.value().size())) {
    return CryptoError(CryptoError::Kind::InvalidKey, "low-order public key");
  }
  Bytes key = hkdf_derive(shared.value(), "QuillNest key possession", 32);
  detail::WipeOnExit key_guard(key);
  return hex_encode(hmac_digest(key, Bytes(statement.begin(), statement.end())));
}

}  // namespace qn::crypto
