/*
 * Turns an error into its user-facing sentence. The kinds that carry a text append it after a
 * colon; the others ignore it.
 */
#include "quillnest_crypto.h"

namespace qn::crypto {

std::string CryptoError::display() const {
  switch (kind_) {
    case Kind::InvalidKey: return "Invalid key: " + text_;
    case Kind::SignatureVerificationFailed: return "Signature verification failed";
    case Kind::DecryptionFailed: return "Decryption failed";
    case Kind::EncryptionFailed: return "Encryption failed";
    case Kind::SessionNotFound: return "Session not found for user: " + text_;
    case Kind::InvalidPreKeyBundle: return "Pre-key bundle invalid or expired";
    case Kind::RatchetOutOfSync: return "Ratchet out of sync";
    case Kind::MessageReplay: return "Message replay detected";
    case Kind::InvalidNonce: return "Invalid nonce";
    case Kind::HexDecode: return "Hex decode error: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new kind is not handled above.
  return "Unknown error";
}

}  // namespace qn::crypto
