/*
 * Orders two key texts: own "1a" against peer "2b" gives Initiator.
 */
#include "session/handshake_role.h"

namespace qn {

HandshakeRole handshake_role(const std::string& own_pk, const std::string& peer_pk) {
  return own_pk < peer_pk ? HandshakeRole::Initiator : HandshakeRole::Responder;
}

}  // namespace qn
