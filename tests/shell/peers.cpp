/*
 * Plays the remote side of a conversation for the tests: it generates keys, puts a peer's bundle
 * on the fake relay and seals JSON records as that peer would send them. Sender lookups find a
 * peer only after publish, and prekey_from needs the pre-keys that install_prekeys has stored and
 * returned. Ratchet states belong to the caller: the one prekey_from hands back can go to
 * ratchet_from for the messages that follow the handshake. Crypto results are unwrapped with
 * value() at once, so the inputs must be well formed.
 */
#include "peers.h"

#include <gtest/gtest.h>

#include "storage/secure_store.h"

namespace qn::test {

crypto::Bytes bytes_of(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

Peer make_peer(const crypto::IdentityKeys& keys) {
  return Peer{keys, crypto::generate_x25519_keypair()};
}

void publish(FakeRelay& relay, const Peer& peer, bool forge_signature) {
  relay.answer("/identity/" + peer.id(), 200,
               json{{"ed25519_public_key", peer.keys.ed25519_pk},
                    {"status", "ok"},
                    {"user_id", peer.id()},
                    {"x25519_public_key", peer.pk()}}
                   .dump());
  std::string sig = crypto::ed25519_sign(peer.spk.public_hex, peer.keys.ed25519_sk).value();
  // The forged signature is well formed but made with a throwaway key, so it fails the check
  // against the served identity key rather than the parsing.
  if (forge_signature) sig = crypto::ed25519_sign(peer.spk.public_hex,
                                                  crypto::generate_ed25519_keypair().secret_hex)
                                 .value();
  // The bundle offers no one-time pre-keys, so a handshake built from it has none to use.
  relay.answer("/prekey/" + peer.id(), 200,
               json{{"identity_key", peer.keys.ed25519_pk},
                    {"one_time_pre_keys", json::array()},
                    {"signed_pre_key", peer.spk.public_hex},
                    {"signed_pre_key_sig", sig},
                    {"user_id", peer.id()}}
                   .dump());
}

json legacy_from(const Peer& from, const std::string& to_pk, const std::string& text,
                 const std::string& id) {
  // The receiver reaches the same secret from its own private key and the record's sender_pk.
  crypto::Bytes shared = crypto::x25519_dh(from.keys.x25519_sk, to_pk).value();
  crypto::EncryptedMessage m = crypto::legacy_encrypt(text, shared, from.pk()).value();
  if (!id.empty()) {
    // Sealed by hand so the id can hold characters a sender would not pick.
    crypto::Bytes key = crypto::legacy_message_key(shared, id);
    // The message key depends on the id, so id and ciphertext have to be replaced together; the
    // nonce is kept.
    crypto::Bytes nonce = crypto::hex_decode(m.nonce).value();
    m.id = id;
    m.ciphertext = crypto::hex_encode(crypto::aead_seal(key, nonce, bytes_of(text)).value());
  }
  return json{{"type", "message"}, {"id", m.id},         {"sender_pk", m.sender_pk},
              {"nonce", m.nonce},  {"ciphertext", m.ciphertext}, {"timestamp", 1700000000000}};
}

SessionPair make_session_pair() {
  crypto::Bytes secret(32, 0x42);
  crypto::KeyPair spk = crypto::generate_x25519_keypair();
  // Which optional is filled decides the role: the initiator gets the other side's public key, the
  // responder its own secret. Both must start from the same 32-byte secret.
  return SessionPair{
      crypto::ratchet_init(secret, crypto::hex_decode(spk.public_hex).value(), std::nullopt).value(),
      crypto::ratchet_init(secret, std::nullopt, crypto::hex_decode(spk.secret_hex).value()).value()};
}

json ratchet_from(const Peer& from, crypto::RatchetState& state, const std::string& text) {
  // Encrypting advances the caller's state, so successive calls yield successive messages of one
  // session.
  crypto::RatchetMessage m = crypto::ratchet_encrypt(state, bytes_of(text), bytes_of("Peer")).value();
  return json{{"type", "message"},
              {"id", m.id},
              {"sender_pk", from.pk()},
              {"ciphertext", crypto::hex_encode(crypto::ratchet_message_to_json(m))},
              {"timestamp", 1700000000001}};
}

std::vector<std::string> OwnPrekeys::publics() const {
  std::vector<std::string> out;
  for (const auto& k : otks) out.push_back(k.public_hex);
  return out;
}

OwnPrekeys install_prekeys(const DataFolder& folder, std::size_t one_time_count) {
  OwnPrekeys p{crypto::generate_x25519_keypair(), {}};
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < one_time_count; ++i) {
    p.otks.push_back(crypto::generate_x25519_keypair());
    secrets.push_back(p.otks.back().secret_hex);
  }
  // Both lists are stored as JSON array text in the same order, so entry i of the secrets belongs
  // to entry i of the publics.
  const SaveResult saved = secure_set_all(folder, {{"signed_pre_key_secret", p.spk.secret_hex},
                                           {"signed_pre_key_public", p.spk.public_hex},
                                           {"one_time_pre_key_secrets", json(secrets).dump()},
                                           {"one_time_pre_key_publics", json(p.publics()).dump()}});
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(saved) << saved.file << ": " << saved.reason;
  return p;
}

json prekey_from(const Peer& from, const crypto::IdentityKeys& to_keys, const OwnPrekeys& prekeys,
                 const std::optional<std::string>& otk_public, const std::optional<std::string>& named,
                 const std::string& text, crypto::RatchetState* sender_state) {
  // OwnPrekeys holds no signature, so it is made here with the recipient's identity key.
  std::string sig = crypto::ed25519_sign(prekeys.spk.public_hex, to_keys.ed25519_sk).value();
  crypto::X3dhInitiation init =
      crypto::x3dh_initiate(from.keys.x25519_sk, to_keys.x25519_pk, to_keys.ed25519_pk,
                            prekeys.spk.public_hex, sig, otk_public)
          .value();
  crypto::RatchetState state =
      crypto::ratchet_init(init.shared_secret, crypto::hex_decode(prekeys.spk.public_hex).value(),
                           std::nullopt)
          .value();
  crypto::RatchetMessage m = crypto::ratchet_encrypt(state, bytes_of(text), bytes_of("Peer")).value();
  // Copied after the encryption, so that the caller's next message continues behind this one.
  if (sender_state) *sender_state = state;
  json out{{"type", "prekey_message"},
           {"id", m.id},
           {"sender_pk", from.pk()},
           {"ciphertext", crypto::hex_encode(crypto::ratchet_message_to_json(m))},
           {"ephemeral_key", init.ephemeral_public},
           {"timestamp", 1700000000002}};
  // Independent of otk_public, so a test can name a different key from the one used, or none.
  if (named) out["used_otk_id"] = *named;
  return out;
}

}  // namespace qn::test
