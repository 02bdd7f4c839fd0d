/*
 * Runs the X3DH handshake, seeds a ratchet with the resulting secret and returns the session as
 * JSON text beside the handshake data. Each failing step stores its error and returns early, so
 * ok() must be checked before the text is used.
 */
#include "session/session_start.h"

#include <utility>

namespace qn {

Initiated initiate_session(const InitiatorKeys& keys) {
  Initiated out;
  auto initiated = crypto::x3dh_initiate(keys.own_sk, keys.peer_key, keys.peer_ed25519,
                                         keys.signed_pre_key, keys.signed_pre_key_sig,
                                         keys.one_time_pre_key);
  if (!initiated) {
    out.handshake_error = initiated.error();
    return out;
  }
  // The partner's signed pre-key is its first ratchet key.
  crypto::Bytes remote_ratchet;
  if (auto spk = crypto::hex_decode(keys.signed_pre_key)) remote_ratchet = std::move(spk.value());
  auto state = crypto::ratchet_init(initiated.value().shared_secret, remote_ratchet, std::nullopt);
  // Wiped before the result is checked, so the secret is cleared when ratchet_init fails too.
  crypto::wipe(initiated.value().shared_secret);
  if (!state) {
    out.session_error = state.error();
    return out;
  }
  out.state_text = crypto::ratchet_state_to_json(state.value());
  out.handshake = PendingX3dh{initiated.value().ephemeral_public, keys.one_time_pre_key};
  return out;
}

}  // namespace qn
