// Rebuilding a ratchet session that fell out of step with the partner's.
#pragma once

#include <chrono>
#include <string>

#include "shell/app/app_state.h"

namespace qn {

// How long the responder side waits for the partner's handshake.
inline constexpr auto kRecoveryResponderWait = std::chrono::seconds(8);

// Drops the session with `peer_id` (unless a recovery for it started less than
// kRecoveryCooldown ago, see SessionBook::recover) and either sends a new handshake at once (own key
// lower) or starts a background wait for the partner's. `sender_pk` is the
// failing message's key, used when the chat no longer exists. Called without
// the lock.
void recovery_trigger(const AppHandle& app, const std::string& peer_id,
                      const std::string& sender_pk);

// Runs X3DH against the partner's bundle and sends the session-reset
// handshake. Called without the lock.
void recover_session(const AppHandle& app, const std::string& peer_id,
                     const std::string& peer_key);

// Ends every responder wait still running (their sleep is cut short) and
// waits for them. Called when the push channel stops.
void stop_recovery_waits();

}  // namespace qn
