// Opening one delivered message: finding how it was sealed (a handshake that
// opens a session, the session's ratchet, the legacy scheme) and what came of
// it, as a value. Nothing here prints: what there is to say is handed back as
// reports, in the order it happened.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "quillnest_crypto.h"
#include "relay_client/delivered_message.h"
#include "shell/app/app_events.h"
#include "shell/app/app_state.h"

namespace qn {

// Shown and stored when an established session fails to decrypt and recovery starts.
extern const std::string DESYNC_NOTICE;

// The message opened; its text is shown and stored.
struct Readable {
  std::string text;
  // It opened under the session a recovery had dropped, which is back: what
  // started the recovery was not the partner's.
  bool revived = false;
};
// The message could not be read; a placeholder naming why is shown and stored.
struct Unreadable {
  enum class Why { ParseError, DecryptFail, Encrypted, X3dhFailed, ForgedBundle };
  Why why = Why::Encrypted;
};
// The partner's session and ours fell out of step: DESYNC_NOTICE is shown and
// stored, and the session is rebuilt.
struct Desynchronised {};
// A stop cut one of the sender's lookups short; nothing has changed. The
// message is neither stored nor acknowledged, so the relay delivers it again.
struct Abandoned {};
// The partner's session-reset handshake: the session is rebuilt, nothing is
// shown as a message.
struct ResetMarker {};
using Opened = std::variant<Readable, Unreadable, Desynchronised, Abandoned, ResetMarker>;

// The text shown and stored for an outcome that is recorded.
std::string shown_text(const Opened& opened);

struct Opening {
  Opened outcome;
  Reports reports;
};

// Opens `message` from the partner `peer_id`; `known_partner`: a chat for
// them existed before it arrived. Takes the lock once and holds it throughout,
// across the sender's relay lookups when the message opens a session, so that
// nothing else touches this partner meanwhile.
Opening open_message(const AppHandle& app, const DeliveredMessage& message,
                     const std::string& peer_id, bool known_partner);

// Decrypts a ratchet "ciphertext" (hex of a RatchetMessage JSON text) with the
// stored session for `peer_id`. Present: the plaintext, or "🔒 [parse error]"
// when the ciphertext is not a RatchetMessage. Absent: there is no usable
// session or decryption failed, and the stored session is left exactly as it
// was. On success the session is advanced. The caller holds the lock; the
// routine lines are printed.
std::optional<std::string> ratchet_receive(AppState& locked_state, const std::string& peer_id,
                                           const std::string& ciphertext);

}  // namespace qn
