// Deciding who runs X3DH when a conversation opens, and the handshake itself.
#pragma once

#include <string>

#include "shell/app/app_state.h"
#include "relay_client/relay_records.h"

namespace qn {

// chat_key: partner's user id; lookup_id: id used for relay lookups;
// peer_key: partner's X25519 public key text; identity: the identity answer.
void establish_session(const AppHandle& app, const std::string& chat_key,
                       const std::string& lookup_id, const std::string& peer_key,
                       const RelayIdentity& identity);
// keep_existing: when a session for chat_key appeared while the lookups ran
// (the partner's handshake was processed meanwhile), it is left in place and
// the new one dropped.
void x3dh_start(const AppHandle& app, const std::string& chat_key, const std::string& lookup_id,
                const std::string& peer_key, const RelayIdentity& identity,
                bool keep_existing = false);

}  // namespace qn
