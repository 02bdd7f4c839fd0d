/*
 * Runs a double ratchet over a RatchetState that the caller owns and that each call changes in
 * place. ratchet_init derives the root key; ratchet_dh_step mixes a new X25519 agreement into it
 * and starts a sending or receiving chain; ratchet_encrypt and ratchet_decrypt take one message
 * key per message from those chains. Encrypting starts a missing sending chain by itself, but
 * decrypting does not start a receiving one: the caller must first run ratchet_dh_step with
 * `sending` false and the peer's ratchet key. Keys of messages passed over are kept in
 * `skipped_keys` for late arrivals.
 */
#include <sodium.h>

#include "crypto_internal.h"

namespace qn::crypto {
namespace {

using detail::Key32;
using detail::WipeOnExit;

// Messages whose index fell more than this far behind the receiving chain can
// no longer be opened; their keys are dropped.
constexpr std::uint64_t kSkippedWindow = 128;

// Replaces a secret, wiping the old contents first.
void replace_secret(Bytes& slot, const std::uint8_t* data, std::size_t len) {
  // Must come before assign, which may move to a new buffer and free the old one with the secret
  // still in it.
  wipe(slot);
  slot.assign(data, data + len);
}

void replace_secret(std::optional<Bytes>& slot, const std::uint8_t* data, std::size_t len) {
  if (slot) {
    replace_secret(*slot, data, len);
  } else {
    slot.emplace(data, data + len);
  }
}

// KDF_RK: (root key, agreement) -> new root key and a chain key.
void root_step(RatchetState& state, const Key32& agreement, std::optional<Bytes>& chain_slot) {
  Bytes input;
  // Reserving the full size keeps the inserts from reallocating, which would leave a copy of the
  // root key in freed memory that the wipe below cannot reach.
  input.reserve(state.root_key.size() + agreement.size());
  input.insert(input.end(), state.root_key.begin(), state.root_key.end());
  input.insert(input.end(), agreement.begin(), agreement.end());
  // One derivation feeds both keys: bytes 0 to 31 become the new root key, bytes 32 to 63 the
  // chain key.
  Bytes out = hkdf_derive(input, "quillnest-ratchet-step", 64);
  replace_secret(state.root_key, out.data(), 32);
  replace_secret(chain_slot, out.data() + 32, 32);
  wipe(input);
  wipe(out);
}

// KDF_CK: message key = HMAC(chain, 0x01); the chain moves on to HMAC(chain, 0x02).
void chain_step(Bytes& chain_key, Key32& message_key) {
  static const std::uint8_t kMessage = 0x01, kNext = 0x02;
  Key32 next{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, chain_key.data(), chain_key.size());
  // The state is copied once the key is absorbed, so both MACs start from the same chain key
  // without keying HMAC twice.
  crypto_auth_hmacsha256_state start = st;
  crypto_auth_hmacsha256_update(&st, &kMessage, 1);
  crypto_auth_hmacsha256_final(&st, message_key.data());
  crypto_auth_hmacsha256_update(&start, &kNext, 1);
  crypto_auth_hmacsha256_final(&start, next.data());
  // The old chain key is gone after this. HMAC cannot be run backwards, so the new one does not
  // reveal earlier message keys.
  replace_secret(chain_key, next.data(), next.size());
  sodium_memzero(&st, sizeof st);
  sodium_memzero(&start, sizeof start);
  sodium_memzero(next.data(), next.size());
}

// The caller owns both buffers and has to wipe `secret`.
void new_ratchet_pair(Key32& secret, Key32& pub) {
  detail::draw_key32(secret.data());
  detail::x25519_base(secret.data(), pub.data());
}

// Reads the length prefix that ratchet_encrypt writes: 00 00 01 02 gives 258. Each byte is widened
// to unsigned first, since shifting a promoted int by 24 could reach its sign bit.
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

// The remote key decides the role: if it is present, `own_ratchet_secret` is ignored. With
// neither, the state holds just a root key, and ratchet_dh_step refuses it for want of a private
// key.
Result<RatchetState> ratchet_init(const Bytes& shared_secret,
                                  const std::optional<Bytes>& remote_ratchet_public,
                                  const std::optional<Bytes>& own_ratchet_secret) {
  detail::ensure_sodium();
  if (remote_ratchet_public && remote_ratchet_public->size() != 32) {
    return CryptoError(CryptoError::Kind::InvalidKey, "invalid ratchet public key");
  }
  RatchetState state;
  state.root_key = hkdf_derive(shared_secret, "quillnest-ratchet-root", 32);
  if (remote_ratchet_public) {
    // Initiator: a sending chain at once, from a fresh ratchet pair against
    // the responder's signed pre-key.
    Key32 secret{}, pub{}, agreement{};
    WipeOnExit g1(secret), g2(agreement);
    new_ratchet_pair(secret, pub);
    detail::x25519_raw(secret.data(), remote_ratchet_public->data(), agreement.data());
    state.sending_ratchet_pub.emplace(pub.begin(), pub.end());
    // The private half stays in the state because the receiving step needs it when the peer
    // answers with a new ratchet key.
    state.sending_ratchet_priv.emplace(secret.begin(), secret.end());
    root_step(state, agreement, state.sending_chain_key);
  } else if (own_ratchet_secret) {
    // Responder: its signed pre-key secret waits for the initiator's first key.
    state.sending_ratchet_priv = *own_ratchet_secret;
  }
  return state;
}

// The sending direction replaces our ratchet pair; the receiving one keeps the pair and records
// the peer's key. Both advance the same root key, so the two sides must make their steps in the
// same order to stay in agreement. Message indexes are left as they are.
Status ratchet_dh_step(RatchetState& state, const Bytes& remote_public, bool sending) {
  detail::ensure_sodium();
  if (!state.sending_ratchet_priv) return CryptoError(CryptoError::Kind::RatchetOutOfSync);
  if (remote_public.size() != 32) {
    return CryptoError(CryptoError::Kind::InvalidKey, "invalid ratchet public key");
  }
  Key32 agreement{};
  WipeOnExit agreement_guard(agreement);
  if (sending) {
    Key32 secret{}, pub{};
    WipeOnExit secret_guard(secret);
    new_ratchet_pair(secret, pub);
    detail::x25519_raw(secret.data(), remote_public.data(), agreement.data());
    replace_secret(state.sending_ratchet_pub, pub.data(), pub.size());
    replace_secret(state.sending_ratchet_priv, secret.data(), secret.size());
    root_step(state, agreement, state.sending_chain_key);
  } else {
    // This secret can come straight from ratchet_init, which copies it without checking its size,
    // so it is checked before 32 bytes are used.
    if (state.sending_ratchet_priv->size() != 32) {
      return CryptoError(CryptoError::Kind::InvalidKey, "invalid ratchet private key");
    }
    detail::x25519_raw(state.sending_ratchet_priv->data(), remote_public.data(), agreement.data());
    // `remote_public` may be the state's own field; copy before replacing.
    Key32 remote{};
    std::copy(remote_public.begin(), remote_public.end(), remote.begin());
    replace_secret(state.receiving_ratchet_pub, remote.data(), remote.size());
    root_step(state, agreement, state.receiving_chain_key);
  }
  return Unit{};
}

Result<RatchetMessage> ratchet_encrypt(RatchetState& state, const Bytes& plaintext,
                                       const Bytes& associated_data) {
  detail::ensure_sodium();
  // A side that has only received so far has no sending chain. It makes one here against the
  // peer's last ratchet key; if there is no such key either, nobody has been heard from and
  // sending is impossible.
  if (!state.sending_chain_key) {
    if (!state.receiving_ratchet_pub) return CryptoError(CryptoError::Kind::RatchetOutOfSync);
    Bytes remote = *state.receiving_ratchet_pub;
    Status stepped = ratchet_dh_step(state, remote, true);
    if (!stepped) return stepped.error();
  }

  Key32 message_key{};
  WipeOnExit key_guard(message_key);
  chain_step(*state.sending_chain_key, message_key);

  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
  detail::draw_nonce12(nonce);

  if (associated_data.size() > UINT32_MAX) return CryptoError(CryptoError::Kind::EncryptionFailed);
  const auto ad_len = static_cast<std::uint32_t>(associated_data.size());
  Bytes payload;
  // Sized in advance so that growing the buffer does not leave pieces of plaintext in freed
  // memory.
  payload.reserve(4 + associated_data.size() + plaintext.size());
  // The associated data goes inside the sealed payload behind a big-endian length, so the receiver
  // can tell where it ends and the plaintext begins. Five bytes of it give the prefix 00 00 00 05.
  payload.push_back(static_cast<std::uint8_t>(ad_len >> 24));
  payload.push_back(static_cast<std::uint8_t>(ad_len >> 16));
  payload.push_back(static_cast<std::uint8_t>(ad_len >> 8));
  payload.push_back(static_cast<std::uint8_t>(ad_len));
  payload.insert(payload.end(), associated_data.begin(), associated_data.end());
  payload.insert(payload.end(), plaintext.begin(), plaintext.end());
  WipeOnExit payload_guard(payload);

  // The sealed form is the payload plus a 16-byte tag.
  Bytes sealed(payload.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long sealed_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, payload.data(),
                                                payload.size(), nullptr, 0, nullptr, nonce,
                                                message_key.data()) != 0) {
    return CryptoError(CryptoError::Kind::EncryptionFailed);
  }
  sealed.resize(sealed_len);

  RatchetMessage message;
  message.header_key = state.sending_ratchet_pub ? hex_encode(*state.sending_ratchet_pub) : "";
  // The message carries the index before the increment, which tells the receiver how far to move
  // its own chain.
  message.chain_index = state.next_sending_index++;
  message.id = new_message_id();
  message.ciphertext = hex_encode(sealed);
  message.nonce = hex_encode(nonce, sizeof nonce);
  // Also sent readable beside the ciphertext; ratchet_decrypt compares this copy with the sealed
  // one.
  message.associated_data = hex_encode(associated_data);
  return message;
}

Result<std::string> ratchet_decrypt(RatchetState& state, const RatchetMessage& message) {
  detail::ensure_sodium();
  if (!state.receiving_chain_key) return CryptoError(CryptoError::Kind::RatchetOutOfSync);

  // Decoding and the index checks come before any chain step, so a message refused by them leaves
  // the state unchanged.
  auto sealed = hex_decode(message.ciphertext);
  if (!sealed) return sealed.error();
  auto nonce = hex_decode(message.nonce);
  if (!nonce) return nonce.error();
  if (nonce.value().size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES) {
    return CryptoError(CryptoError::Kind::InvalidNonce);
  }

  const std::uint64_t i = message.chain_index;
  const std::uint64_t n = state.next_receiving_index;
  // One message may not make us derive (and store) an unbounded number of
  // keys, nor run the index past its last value.
  if (i > n && (i - n > kMaxSkip || i == UINT64_MAX)) {
    return CryptoError(CryptoError::Kind::RatchetOutOfSync);
  }

  Key32 message_key{};
  WipeOnExit key_guard(message_key);
  bool usable_key = true;
  Bytes& chain = *state.receiving_chain_key;
  if (i >= n) {
    // With n = 3 and i = 5, the keys for 3 and 4 are stored, the next step gives the key for 5,
    // and the next expected index becomes 6.
    for (std::uint64_t j = n; j < i; ++j) {
      Key32 skipped{};
      chain_step(chain, skipped);
      Bytes& slot = state.skipped_keys[j];
      replace_secret(slot, skipped.data(), skipped.size());
      sodium_memzero(skipped.data(), skipped.size());
    }
    chain_step(chain, message_key);
    state.next_receiving_index = i + 1;
  } else {
    auto held = state.skipped_keys.find(i);
    // An index behind the chain with no stored key was either opened before or has dropped out of
    // the window; both are reported as a replay.
    if (held == state.skipped_keys.end()) return CryptoError(CryptoError::Kind::MessageReplay);
    // A stored key of the wrong size (a damaged state file) is used up like
    // any other; it simply cannot open the message.
    usable_key = held->second.size() == message_key.size();
    if (usable_key) std::copy(held->second.begin(), held->second.end(), message_key.begin());
    // Erasing the entry makes a stored key good for one attempt, and the wipe comes first because
    // erasing frees the memory without clearing it.
    wipe(held->second);
    state.skipped_keys.erase(held);
  }

  // The test keeps the subtraction from going below zero. With a next index of 200 the floor is
  // 72: keys up to 71 are wiped and erased, 72 and later stay.
  if (state.next_receiving_index > kSkippedWindow) {
    const std::uint64_t floor = state.next_receiving_index - kSkippedWindow;
    auto end = state.skipped_keys.lower_bound(floor);
    for (auto it = state.skipped_keys.begin(); it != end; ++it) wipe(it->second);
    state.skipped_keys.erase(state.skipped_keys.begin(), end);
  }

  const Bytes& ct = sealed.value();
  // A ciphertext shorter than the tag would make the payload size below wrap to a huge number.
  if (!usable_key || ct.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) {
    return CryptoError(CryptoError::Kind::DecryptionFailed);
  }
  Bytes payload(ct.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  WipeOnExit payload_guard(payload);
  unsigned long long payload_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(payload.data(), &payload_len, nullptr, ct.data(),
                                                ct.size(), nullptr, 0, nonce.value().data(),
                                                message_key.data()) != 0) {
    return CryptoError(CryptoError::Kind::DecryptionFailed);
  }

  // Even an empty message with no associated data has the 4-byte length prefix.
  if (payload.size() < 4) return CryptoError(CryptoError::Kind::DecryptionFailed);
  const std::uint64_t ad_len = read_be32(payload.data());
  // The sealed length is checked against what is left before it is used as an offset: a 10-byte
  // payload has 6 bytes after the prefix, so a length of 7 is refused.
  if (payload.size() - 4 < ad_len) return CryptoError(CryptoError::Kind::DecryptionFailed);
  auto ad = hex_decode(message.associated_data);
  // Sizes are compared first, which keeps std::equal within the payload. Any difference means the
  // readable associated data is not what the sender sealed.
  if (!ad || ad.value().size() != ad_len ||
      !std::equal(ad.value().begin(), ad.value().end(), payload.begin() + 4)) {
    return CryptoError(CryptoError::Kind::DecryptionFailed);
  }
  const std::uint8_t* text = payload.data() + 4 + ad_len;
  const std::size_t text_len = payload.size() - 4 - ad_len;
  // ratchet_encrypt takes arbitrary bytes, but only valid UTF-8 is handed back here, so binary
  // plaintext has to be encoded as text before sending.
  if (!detail::is_valid_utf8(text, text_len)) return CryptoError(CryptoError::Kind::DecryptionFailed);
  return std::string(reinterpret_cast<const char*>(text), text_len);
}

}  // namespace qn::crypto
