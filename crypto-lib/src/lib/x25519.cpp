#include <sodium.h>

#include "crypto_internal.h"

namespace qn::crypto {
namespace detail {

void x25519_raw(const std::uint8_t secret[32], const std::uint8_t pub[32], std::uint8_t out[32]) {
  ensure_sodium();
  // libsodium refuses low-order points (and may leave `out` unwritten). The
  // function itself is defined for every input: such points give zero.
  if (crypto_scalarmult(out, secret, pub) != 0) sodium_memzero(out, 32);
}

void x25519_base(const std::uint8_t secret[32], std::uint8_t out[32]) {
  ensure_sodium();
  crypto_scalarmult_base(out, secret);
}

}  // namespace detail

Result<Bytes> x25519_dh(std::string_view secret_hex, std::string_view public_hex) {
  // Both texts are decoded before either length is looked at, so a bad
  // public text is reported even when the secret is also too short.
  auto secret = hex_decode(secret_hex);
  if (!secret) return secret.error();
  detail::WipeOnExit secret_guard(secret.value());
  auto pub = hex_decode(public_hex);
  if (!pub) return pub.error();
  if (secret.value().size() != 32 || pub.value().size() != 32) {
    return CryptoError(CryptoError::Kind::InvalidKey, "expected 32 bytes");
  }
  Bytes out(32);
  detail::x25519_raw(secret.value().data(), pub.value().data(), out.data());
  return out;
}

}  // namespace qn::crypto
