// Sending a message whose purpose is to deliver an own X3DH handshake: the
// first-contact greeting and the session reset. One path for both, so that a
// handshake whose post fails is never lost.
#pragma once

#include <string>

#include "relay_client/envelope.h"
#include "session/session_book.h"
#include "shell/app/app_state.h"

namespace qn {

struct HandshakeMessage {
  Sealed sealed;
  std::string own_pk;
  std::string own_name;  // the associated data the message was sealed with
};

// Seals `text` with the session for `peer_id`, taking its pending handshake
// (SessionBook::seal_handshake), and copies the own key and name the envelope
// needs. Takes the lock itself.
HandshakeMessage seal_handshake_message(const AppHandle& app, const std::string& peer_id,
                                        const std::string& text);

// Posts `envelope`, built from `message`. When the relay does not take it, the
// handshake goes back to the session: the partner cannot read anything sealed
// with this session until it has the handshake, and the next message carries
// it. True when delivered. Called without the lock.
bool post_handshake(const AppHandle& app, const std::string& peer_id,
                    const HandshakeMessage& message, const Envelope& envelope);

}  // namespace qn
