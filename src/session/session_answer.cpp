/*
 * Derives the X3DH shared secret, starts a ratchet session from it and tries the carried message
 * on that session. The named one-time key is used if present, otherwise none; only a message that
 * stays closed without one leads to a second attempt with the fallback key.
 */
#include "session/session_answer.h"

#include <utility>

namespace qn {

namespace {

Answered respond_once(const ResponderKeys& keys, const std::optional<std::string>& otk,
                      const std::optional<crypto::RatchetMessage>& message) {
  Answered out;
  crypto::Result<crypto::Bytes> shared = crypto::x3dh_respond(
      keys.own_sk, keys.spk_secret, otk, keys.sender_identity, keys.ephemeral_key);
  if (!shared) {
    out.error = shared.error();
    return out;
  }
  // The own signed pre-key is the first ratchet key the initiator sent to.
  crypto::Result<crypto::Bytes> spk = crypto::hex_decode(keys.spk_secret);
  crypto::Bytes own_key = spk ? std::move(spk.value()) : crypto::Bytes{};
  crypto::Result<crypto::RatchetState> state =
      crypto::ratchet_init(shared.value(), std::nullopt, own_key);
  crypto::wipe(shared.value());
  crypto::wipe(own_key);
  if (!state) {
    out.error = state.error();
    return out;
  }
  out.session = std::move(state).value();
  if (message) out.receipt = crypto::ratchet_receive(out.session, *message);
  return out;
}

bool opened(const Answered& a) { return a.receipt && a.receipt->text; }

}  // namespace

Answered answer_handshake(const ResponderKeys& keys,
                          const std::optional<crypto::RatchetMessage>& message) {
  Answered chosen = respond_once(keys, keys.named_otk, message);
  if (chosen.error) return chosen;
  // A named key settles the matter, even when the message did not open.
  if (keys.named_otk) {
    chosen.used = UsedOtk::Named;
    return chosen;
  }
  if (message && !opened(chosen) && keys.fallback_otk) {
    // The retry builds its own session from the keys, so nothing of the first attempt carries
    // over. Unless it opens the message, the first result is returned with `used` still None.
    Answered retry = respond_once(keys, keys.fallback_otk, message);
    if (!retry.error && opened(retry)) {
      retry.used = UsedOtk::Fallback;
      return retry;
    }
  }
  return chosen;
}

}  // namespace qn
