// Processing of every message the relay delivers.
#pragma once

#include <optional>
#include <string>

#include "shell/app/app_state.h"
#include "quillnest_crypto.h"
#include "relay_client/delivered_message.h"

namespace qn {

// Shown and stored when an established session fails to decrypt and recovery starts.
extern const std::string DESYNC_NOTICE;

// Handles one delivered message completely: duplicates, new contacts, the
// handshake, decryption, storing, showing, saving and the acknowledgement.
// Takes the lock itself; the caller must not hold it.
void handle_incoming(const AppHandle& app, const DeliveredMessage& message);

// Decrypts a ratchet "ciphertext" (hex of a RatchetMessage JSON text) with the
// stored session for `peer_id`. Present: the plaintext, or "🔒 [parse error]"
// when the ciphertext is not a RatchetMessage. Absent: there is no usable
// session or decryption failed, and the stored session is left exactly as it
// was. On success the session is advanced. The caller holds the lock.
std::optional<std::string> ratchet_receive(AppState& locked_state, const std::string& peer_id,
                                           const std::string& ciphertext);

}  // namespace qn
