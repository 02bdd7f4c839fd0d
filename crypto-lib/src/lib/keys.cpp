/*
 * Makes X25519 and Ed25519 key pairs as hex text and provides the wipe functions for secrets. Both
 * generators draw 32 bytes through detail::draw_key32 and compute the public half from them;
 * generate_identity joins one pair of each kind.
 */
#include <sodium.h>

#include "crypto_internal.h"

namespace qn::crypto {

KeyPair generate_x25519_keypair() {
  detail::Key32 secret{};
  detail::Key32 pub{};
  detail::WipeOnExit guard(secret);
  detail::draw_key32(secret.data());
  detail::x25519_base(secret.data(), pub.data());
  return KeyPair{hex_encode(pub.data(), pub.size()), hex_encode(secret.data(), secret.size())};
}

KeyPair generate_ed25519_keypair() {
  detail::Key32 seed{};
  std::uint8_t pub[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t expanded[crypto_sign_SECRETKEYBYTES];
  detail::WipeOnExit guard(seed);
  detail::draw_key32(seed.data());
  crypto_sign_seed_keypair(pub, expanded, seed.data());
  // The expanded Ed25519 key contains the seed, so it is wiped too; the seed alone is returned and
  // is enough to rebuild it.
  wipe(expanded, sizeof expanded);
  return KeyPair{hex_encode(pub, sizeof pub), hex_encode(seed.data(), seed.size())};
}

IdentityKeys generate_identity() {
  KeyPair x = generate_x25519_keypair();
  KeyPair ed = generate_ed25519_keypair();
  IdentityKeys id{x.public_hex, x.secret_hex, ed.public_hex, ed.secret_hex};
  // `id` holds its own copies, so the secrets left in the two pairs are cleared here.
  wipe(x.secret_hex);
  wipe(ed.secret_hex);
  return id;
}

void wipe(void* data, std::size_t len) {
  // An empty vector may give a null pointer, so zero length skips the call.
  if (len != 0) sodium_memzero(data, len);
}

void wipe(Bytes& bytes) { wipe(bytes.data(), bytes.size()); }

void wipe(std::string& text) { wipe(text.data(), text.size()); }

}  // namespace qn::crypto
