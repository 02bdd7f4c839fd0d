/*
 * Sealing and posting are separate calls: the first reads and changes shared state under the lock,
 * the second sends unlocked and locks again only to put a handshake back.
 */
#include "shell/messaging/handshake_post.h"

#include <mutex>

#include "relay_client/relay_api.h"

namespace qn {

namespace {

crypto::Bytes bytes_of(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

}  // namespace

HandshakeMessage seal_handshake_message(const AppHandle& app, const std::string& peer_id,
                                        const std::string& text) {
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  HandshakeMessage out;
  out.own_pk = s.x25519_pk;
  out.own_name = s.display_name;
  // Seals with the copied name, so the envelope must carry out.own_name even if display_name
  // changes before the post.
  out.sealed = s.sessions.seal_handshake(peer_id, bytes_of(text), bytes_of(out.own_name));
  return out;
}

bool post_handshake(const AppHandle& app, const std::string& peer_id,
                    const HandshakeMessage& message, const Envelope& envelope) {
  if (app->relay->send(envelope)) return true;
  // Without a handshake in the sealed result, a failed send has nothing to put back.
  if (message.sealed.handshake) {
    std::lock_guard lock(app->mu);
    app->state.sessions.restore_handshake(peer_id, message.sealed.session_text,
                                          *message.sealed.handshake);
  }
  return false;
}

}  // namespace qn
