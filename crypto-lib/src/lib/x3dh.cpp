/*
 * Runs the two sides of an X3DH handshake so that both reach the same 32-byte secret. The
 * initiator verifies the peer's signed pre-key, makes an ephemeral pair and computes three or four
 * agreements; the responder computes the same ones from the opposite private keys. The outputs are
 * joined in the order they were added, so the add calls on both sides must stay in step.
 */
#include "crypto_internal.h"

namespace qn::crypto {
namespace {

// The agreement outputs of one handshake, wiped when the handshake ends
// however it ends.
class Agreements {
 public:
  Agreements() { parts_.reserve(4); }
  ~Agreements() {
    for (auto& p : parts_) wipe(p);
  }
  Agreements(const Agreements&) = delete;
  Agreements& operator=(const Agreements&) = delete;

  // On failure nothing is added, and the outputs already held are wiped when the object goes out
  // of scope.
  std::optional<CryptoError> add(std::string_view secret_hex, std::string_view public_hex) {
    auto r = x25519_dh(secret_hex, public_hex);
    if (!r) return r.error();
    parts_.push_back(std::move(r).value());
    return std::nullopt;
  }

  // The outputs are concatenated exactly as computed, with no prefix, and fed
  // to HKDF with no salt.
  Bytes shared_secret() const {
    Bytes ikm;
    // Three or four outputs make 96 or 128 bytes. Reserving them all up front keeps the inserts
    // from reallocating, which would leave unwiped key material in freed memory.
    ikm.reserve(32 * parts_.size());
    for (const Bytes& p : parts_) ikm.insert(ikm.end(), p.begin(), p.end());
    Bytes secret = hkdf_derive(ikm, "quillnest-x3dh", 32);
    wipe(ikm);
    return secret;
  }

 private:
  std::vector<Bytes> parts_;
};

}  // namespace

Result<X3dhInitiation> x3dh_initiate(std::string_view own_identity_secret,
                                     std::string_view peer_identity_public,
                                     std::string_view peer_identity_ed25519,
                                     std::string_view peer_signed_pre_key,
                                     std::string_view peer_signed_pre_key_sig,
                                     const std::optional<std::string>& peer_one_time_pre_key) {
  // The bundle's signature is checked before anything is generated.
  auto verified = ed25519_verify(peer_signed_pre_key, peer_signed_pre_key_sig, peer_identity_ed25519);
  // Malformed input comes back as an error, a well-formed signature that does not match as false;
  // both must stop the handshake.
  if (!verified) return verified.error();
  if (!verified.value()) return CryptoError(CryptoError::Kind::SignatureVerificationFailed);

  KeyPair ephemeral = generate_x25519_keypair();
  detail::WipeOnExit ephemeral_guard(ephemeral.secret_hex);

  Agreements dh;
  if (auto e = dh.add(own_identity_secret, peer_signed_pre_key)) return *e;
  if (auto e = dh.add(ephemeral.secret_hex, peer_identity_public)) return *e;
  if (auto e = dh.add(ephemeral.secret_hex, peer_signed_pre_key)) return *e;
  // Both sides must agree on whether this fourth agreement is used, or the derived secrets differ.
  if (peer_one_time_pre_key) {
    if (auto e = dh.add(ephemeral.secret_hex, *peer_one_time_pre_key)) return *e;
  }
  // The ephemeral public key is returned because the responder needs it as peer_ephemeral_public.
  return X3dhInitiation{dh.shared_secret(), ephemeral.public_hex};
}

Result<Bytes> x3dh_respond(std::string_view own_identity_secret,
                           std::string_view own_signed_pre_key_secret,
                           const std::optional<std::string>& own_one_time_pre_key_secret,
                           std::string_view peer_identity_public,
                           std::string_view peer_ephemeral_public) {
  Agreements dh;
  // Mirrors the initiator's first agreement: the same identity and signed pre-key, with the secret
  // half now on the other side.
  if (auto e = dh.add(own_signed_pre_key_secret, peer_identity_public)) return *e;
  if (auto e = dh.add(own_identity_secret, peer_ephemeral_public)) return *e;
  if (auto e = dh.add(own_signed_pre_key_secret, peer_ephemeral_public)) return *e;
  if (own_one_time_pre_key_secret) {
    if (auto e = dh.add(*own_one_time_pre_key_secret, peer_ephemeral_public)) return *e;
  }
  return dh.shared_secret();
}

}  // namespace qn::crypto
