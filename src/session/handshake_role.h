// Who runs X3DH when two partners have no session yet.
#pragma once

#include <string>

namespace qn {

enum class HandshakeRole { Initiator, Responder };

// Exactly one side may run the handshake, or each would build a session the
// other cannot read. Both sides compare the same two key texts as unsigned
// bytes (std::string's ordering), so they reach opposite answers: the lower
// key initiates. Equal keys (a user writing to itself) make it the responder.
HandshakeRole handshake_role(const std::string& own_pk, const std::string& peer_pk);

}  // namespace qn
