// Sending again what a partner could not read.
//
// When a message from a partner does not open, our client acknowledges it
// with a request for its text again; the relay holds a notice of it for the
// sender (a receipt marked "unreadable"). The sender keeps the message in its
// re-send list (saved in resend.json) and, once a session with the partner
// has been built after the original went out, seals the stored text anew and
// posts it once, in the original order, framed with the original id. The
// receiver puts the text in place of the entry it stored for the original.
//
// Only our clients send these notices, and a client that does not know them
// takes them for receipts and passes them over. A message sent again is not
// a message of the history: a notice naming it finds nothing and nothing
// loops between two clients that both fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay_client/delivered_message.h"
#include "shell/app/app_state.h"

namespace qn {

// The plaintext of a message sent again: a zero byte, "__qn_resent__", a zero
// byte, the original id, a zero byte, then the text. The zero bytes cannot
// be typed, so no typed message looks like one.
std::string resent_plaintext(const std::string& original_id, const std::string& text);

struct ResentText {
  std::string original_id;
  std::string text;
};
// Absent when `plaintext` is not a message sent again.
std::optional<ResentText> read_resent(const std::string& plaintext);

// The relay's notice that the partner could not read a message of ours: the
// message joins the re-send list (and goes at once when the session already
// changed since it went out); the notice is acknowledged once that is saved.
void take_unreadable_notice(const AppHandle& app, const DeliveredMessage& notice);

// A session with `peer_id` has just been built: what waits for the partner
// may go. Caller holds the lock.
void note_session_built(AppState& locked_state, const std::string& peer_id);

// Sends again, oldest first, every message for `peer_id` that may go, while
// the session seals and the relay takes them; each is taken off the list and
// saved as it goes. Takes the lock itself, holding it across each post like
// an ordinary ratchet send.
void send_ready_resends(const AppHandle& app, const std::string& peer_id);

// A message of ours went out again. The one place that learns it: whatever
// shows a message's delivery state marks it re-sent here. Caller holds the
// lock.
void message_resent(AppState& locked_state, const std::string& peer_id,
                    const std::string& original_id);

// The receiver's side: `resent` from the partner `peer_id` takes the place of
// the entry stored for its original (in the chat, or kept apart); it is
// added as a message when there is none. False when the entry already holds
// the text (a second copy): nothing changes then. Caller holds the lock.
// `timestamp`: the relay's, for a message added.
bool put_resent_in_place(AppState& locked_state, const std::string& peer_id,
                         const std::string& sender_pk, const ResentText& resent,
                         std::int64_t timestamp);

}  // namespace qn
