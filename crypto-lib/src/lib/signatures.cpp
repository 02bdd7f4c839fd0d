#include <sodium.h>

#include "crypto_internal.h"

namespace qn::crypto {
namespace {

// Whether 32 bytes are an encoding that decodes to a curve point: y below the
// field prime, x recoverable, and no "negative zero" x. Small-order and
// mixed-order points are points too; they are only refused by verification.
bool is_encoded_point(const std::uint8_t pk[32]) {
  // y >= p = 2^255 - 19 (top bit is the sign of x, not part of y)
  bool y_at_least_p = (pk[31] & 0x7F) == 0x7F && pk[0] >= 0xED;
  for (int i = 1; i < 31 && y_at_least_p; ++i) y_at_least_p = pk[i] == 0xFF;
  if (y_at_least_p) return false;

  // y = 1 or y = p - 1 force x = 0, which has no negative form.
  if (pk[31] & 0x80) {
    bool y_one = pk[0] == 0x01, y_minus_one = pk[0] == 0xEC && pk[31] == 0xFF;
    for (int i = 1; i < 31; ++i) {
      y_one = y_one && pk[i] == 0x00;
      y_minus_one = y_minus_one && pk[i] == 0xFF;
    }
    y_one = y_one && pk[31] == 0x80;
    if (y_one || y_minus_one) return false;
  }

  // libsodium's point addition decodes its operands (recovering x) without
  // the prime-order-subgroup test that its validity check adds on top.
  static const std::uint8_t kBase[32] = {
      0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  std::uint8_t sum[32];
  return crypto_core_ed25519_add(sum, pk, kBase) == 0;
}

}  // namespace

Result<std::string> ed25519_sign(std::string_view message_hex, std::string_view secret_hex) {
  detail::ensure_sodium();
  auto seed = hex_decode(secret_hex);
  if (!seed) return seed.error();
  detail::WipeOnExit seed_guard(seed.value());
  auto message = hex_decode(message_hex);
  if (!message) return message.error();
  if (seed.value().size() != crypto_sign_SEEDBYTES) {
    return CryptoError(CryptoError::Kind::InvalidKey, "invalid secret key length");
  }
  std::uint8_t pub[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t expanded[crypto_sign_SECRETKEYBYTES];
  std::uint8_t sig[crypto_sign_BYTES];
  crypto_sign_seed_keypair(pub, expanded, seed.value().data());
  crypto_sign_detached(sig, nullptr, message.value().data(), message.value().size(), expanded);
  sodium_memzero(expanded, sizeof expanded);
  return hex_encode(sig, sizeof sig);
}

Result<bool> ed25519_verify(std::string_view message_hex, std::string_view signature_hex,
                            std::string_view public_hex) {
  detail::ensure_sodium();
  auto pub = hex_decode(public_hex);
  if (!pub) return pub.error();
  auto sig = hex_decode(signature_hex);
  if (!sig) return sig.error();
  auto message = hex_decode(message_hex);
  if (!message) return message.error();
  if (pub.value().size() != crypto_sign_PUBLICKEYBYTES) {
    return CryptoError(CryptoError::Kind::InvalidKey, "invalid public key length");
  }
  if (!is_encoded_point(pub.value().data())) {
    return CryptoError(CryptoError::Kind::InvalidKey, "invalid Ed25519 public key");
  }
  if (sig.value().size() != crypto_sign_BYTES) {
    return CryptoError(CryptoError::Kind::SignatureVerificationFailed);
  }
  // Cofactorless check of [S]B - [k]A against R with S < L. libsodium also
  // answers false for small-order keys and R values, for which any message
  // would otherwise "verify".
  return crypto_sign_verify_detached(sig.value().data(), message.value().data(),
                                     message.value().size(), pub.value().data()) == 0;
}

}  // namespace qn::crypto
