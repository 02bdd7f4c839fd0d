/*
 * Seals and opens single messages under a shared secret, with no session state kept between them.
 * legacy_encrypt draws a fresh id, turns it into a message key through legacy_message_key, and
 * stores id, nonce and ciphertext in the message. legacy_decrypt rebuilds the key from the stored
 * id and runs the same path backwards, so both sides need the same shared secret.
 */
#include <sodium.h>

#include <chrono>

#include "crypto_internal.h"

namespace qn::crypto {
namespace {

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned; it is reported as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

Bytes legacy_message_key(const Bytes& shared_secret, std::string_view message_id) {
  // The id, as text, salts the derivation: every message gets its own key and
  // an altered id cannot open the message.
  Bytes salt = sha256(reinterpret_cast<const std::uint8_t*>(message_id.data()), message_id.size());
  return hkdf_derive(shared_secret, "quillnest-encrypt", 32, salt);
}

Result<EncryptedMessage> legacy_encrypt(std::string_view plaintext, const Bytes& shared_secret,
                                        std::string_view sender_public) {
  EncryptedMessage m;
  m.id = new_message_id();
  // The id has to be set before this call, because the key depends on it.
  Bytes key = legacy_message_key(shared_secret, m.id);
  detail::WipeOnExit key_guard(key);
  Bytes nonce(crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
  detail::draw_nonce12(nonce.data());
  auto sealed = aead_seal(key, nonce, Bytes(plaintext.begin(), plaintext.end()));
  if (!sealed) return sealed.error();
  m.sender_pk = std::string(sender_public);
  m.nonce = hex_encode(nonce);
  m.ciphertext = hex_encode(sealed.value());
  m.timestamp = now_millis();
  return m;
}

Result<std::string> legacy_decrypt(const EncryptedMessage& message, const Bytes& shared_secret) {
  Bytes key = legacy_message_key(shared_secret, message.id);
  detail::WipeOnExit key_guard(key);
  auto nonce = hex_decode(message.nonce);
  if (!nonce) return nonce.error();
  auto sealed = hex_decode(message.ciphertext);
  if (!sealed) return sealed.error();
  // The nonce comes from the message and may have any length, while the cipher takes exactly 12
  // bytes.
  if (nonce.value().size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES) {
    return CryptoError(CryptoError::Kind::InvalidNonce);
  }
  auto opened = aead_open(key, nonce.value(), sealed.value());
  if (!opened) return CryptoError(CryptoError::Kind::DecryptionFailed);
  Bytes& text = opened.value();
  detail::WipeOnExit text_guard(text);
  // Text that opens correctly but is not valid UTF-8 gives the same error as a failed opening.
  if (!detail::is_valid_utf8(text.data(), text.size())) {
    return CryptoError(CryptoError::Kind::DecryptionFailed);
  }
  return std::string(text.begin(), text.end());
}

}  // namespace qn::crypto
