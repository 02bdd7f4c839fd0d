/*
 * Seals and opens byte buffers with libsodium's ChaCha20-Poly1305. Both directions check sizes
 * first, because libsodium takes the key and nonce as bare pointers and would read past a short
 * buffer. Each direction reports all its failures as one error kind, so a caller can't tell a
 * wrong size from a failed tag.
 */
#include <sodium.h>

#include "crypto_internal.h"

namespace qn::crypto {

Result<Bytes> aead_seal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext,
                        const Bytes& associated_data) {
  detail::ensure_sodium();
  if (key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES ||
      plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return CryptoError(CryptoError::Kind::EncryptionFailed);
  }
  // The 16-byte tag follows the ciphertext, so 5 bytes of plaintext give 21 bytes of output.
  Bytes out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(),
                                                plaintext.size(), associated_data.data(),
                                                associated_data.size(), nullptr,
                                                nonce.data(), key.data()) != 0) {
    return CryptoError(CryptoError::Kind::EncryptionFailed);
  }
  out.resize(out_len);
  return out;
}

Result<Bytes> aead_open(const Bytes& key, const Bytes& nonce, const Bytes& sealed,
                        const Bytes& associated_data) {
  detail::ensure_sodium();
  if (key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES ||
      sealed.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) {
    return CryptoError(CryptoError::Kind::DecryptionFailed);
  }
  // The size test above keeps this subtraction from wrapping below zero; an input of just the tag
  // opens to an empty plaintext.
  Bytes out(sealed.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(),
                                                sealed.size(), associated_data.data(),
                                                associated_data.size(), nonce.data(),
                                                key.data()) != 0) {
    // A failed tag check ends here, and `out` is dropped without reaching the caller.
    return CryptoError(CryptoError::Kind::DecryptionFailed);
  }
  out.resize(out_len);
  return out;
}

}  // namespace qn::crypto
