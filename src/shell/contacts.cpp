/*
 * Carries out the commands that open a chat, add a contact from an invite, ask for presence and
 * show the safety number. Opening and adding both record the chat under an id cut from the
 * partner's key and then turn to the session: open_conversation through establish_session,
 * add_contact by sending a greeting that carries the handshake. The shared state is touched only
 * under app->mu, and relay requests are made with the lock released, so values are copied out
 * first and the state is looked up again afterwards. Text from outside passes through screen_safe
 * before it is printed.
 */
#include "shell/contacts.h"

#include <quillnest_crypto.h>

#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/console_lines.h"
#include "shell/dispatcher.h"
#include "shell/presence_line.h"
#include "shell/safety_params.h"
#include "shell/screen_text.h"
#include "shell/session_setup.h"
#include "shell/utf8_cut.h"
#include "relay_client/envelope.h"
#include "relay_client/relay_api.h"

namespace qn {

namespace {

constexpr std::size_t kIdLength = 16;

// Keeps empty pieces, so n separators give n + 1 pieces: "a::b" becomes "a", "" and "b", and an
// empty text gives one empty piece. Callers can therefore check the count and index by position.
std::vector<std::string> split_all(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

crypto::Bytes bytes_of(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

// The greeting consumed the handshake record but did not reach the partner.
// Without the record the next message would go out as a plain ratchet message
// that the partner cannot read, so the record goes back, unless the session it
// belongs to has been replaced or a newer handshake has been recorded.
void restore_handshake(const AppHandle& app, const std::string& chat_id,
                       const std::string& session_text, PendingX3dh handshake) {
  std::lock_guard lock(app->mu);
  AppState& s = app->state;
  auto state = s.ratchet_states.find(chat_id);
  // session_text must be the state as the caller last knew it to be stored: the text read at the
  // start while nothing has been written back, the advanced one after that. A mismatch means that
  // another session has taken its place.
  if (state == s.ratchet_states.end() || state->second != session_text) return;
  // try_emplace does nothing when a record is present, which is what keeps a newer handshake.
  s.pending_x3dh.try_emplace(chat_id, std::move(handshake));
}

}  // namespace

void open_conversation(const AppHandle& app, const std::string& arg) {
  const std::string prefix = utf8_cut_bytes(arg, kIdLength);
  // What is typed is often pasted from elsewhere.
  const std::string shown_prefix = screen_safe(prefix);
  print_out("Looking up " + shown_prefix + "...\n");

  const RelayResult<RelayIdentity> identity = app->relay->identity(prefix);
  // A failed request and an unregistered user are separate cases; only the second gets the advice
  // to register.
  if (!identity) {
    print_out("User " + shown_prefix + " not found on relay.\n");
    return;
  }
  if (!identity->registered) {
    print_out("User " + shown_prefix + " not found on relay. Ask them to register first.\n");
    return;
  }

  const std::string peer_key = identity->x25519_public_key.value_or(prefix);
  // What was typed may be any prefix of a key; the chat is always keyed by the
  // user id derived from the key the relay returned.
  const std::string chat_id = utf8_cut_bytes(peer_key, kIdLength);

  std::vector<StoredMessage> history;
  {
    std::lock_guard lock(app->mu);
    AppState& s = app->state;
    // Leaves an existing entry alone, so opening a known chat keeps its name and unread count. A
    // new chat is named by the typed prefix for now.
    s.chats.try_emplace(chat_id, ChatEntry{prefix, peer_key, "", 0});
    s.active_chat = chat_id;
    auto it = s.messages.find(chat_id);
    // Copied so that the history can be printed after the lock is released.
    if (it != s.messages.end()) history = it->second;
  }

  print_out("Opened conversation with " + shown_prefix + "\n");
  print_out("Type your message and press Enter. /close to close.\n");
  if (!history.empty())
    print_history(history);
  else
    print_out("\n");

  // Comes last, so that the conversation and its history are on the screen before the session work
  // begins.
  establish_session(app, chat_id, prefix, peer_key, identity.value());
}

void add_contact(const AppHandle& app, const std::string& invite) {
  const std::vector<std::string> pieces = split_all(invite, ':');
  // The count is tested first, since pieces[1], [3] and [4] are read without a further check.
  if (pieces.size() < 5 || pieces[0] != "quillnest" || pieces[1] != "invite") {
    print_out("Invalid invite format. Expected: quillnest:invite:<userId>:<publicKey>:<name>\n");
    return;
  }
  const std::string& public_key = pieces[3];
  const std::string& name = pieces[4];
  // The user id in the invite is not trusted: the chat is keyed by the key.
  const std::string chat_id = utf8_cut_bytes(public_key, kIdLength);

  {
    std::lock_guard lock(app->mu);
    // Assigns where open_conversation only inserts: an entry already held under this id takes the
    // name and key of the invite.
    app->state.chats[chat_id] = ChatEntry{name, public_key, "", 0};
  }
  // The invite was pasted from a message or a page: its fields are outside text.
  print_out("Added contact. Use /open " + screen_safe(chat_id) + " to start chatting.\n");
  // The entry must be stored before this call, which reads the partner's key from it.
  send_contact_hello(app, chat_id);
}

// Sets up a session if none is ready and sends a first message with the handshake attached. The
// handshake record is taken out of the state for the attempt and put back on each failure after
// that, so that a later message can still carry it.
void send_contact_hello(const AppHandle& app, const std::string& chat_id) {
  std::string peer_key;
  {
    std::lock_guard lock(app->mu);
    if (app->state.ratchet_ready.count(chat_id)) return;
    auto chat = app->state.chats.find(chat_id);
    if (chat == app->state.chats.end()) return;
    // Copied because the lock is not held during the relay request that follows.
    peer_key = chat->second.peer_pk;
  }

  const RelayResult<RelayIdentity> identity = app->relay->identity(chat_id);
  if (!identity) {
    print_err("[relay] ContactHello: lookup for " + screen_safe(chat_id) + " failed, skipping\n");
    return;
  }
  if (!identity->registered) {
    print_err("[relay] ContactHello: " + screen_safe(chat_id) + " not registered yet, skipping\n");
    return;
  }

  x3dh_start(app, chat_id, chat_id, peer_key, identity.value());

  std::string session_text;
  PendingX3dh handshake;
  std::string own_pk;
  std::string display_name;
  {
    std::lock_guard lock(app->mu);
    AppState& s = app->state;
    auto state = s.ratchet_states.find(chat_id);
    // x3dh_start leaves its result in the state. Without both a session and a handshake record
    // there is nothing to send, and the greeting is dropped silently.
    if (state == s.ratchet_states.end()) return;
    auto pending = s.pending_x3dh.find(chat_id);
    if (pending == s.pending_x3dh.end()) return;
    session_text = state->second;
    handshake = std::move(pending->second);
    // Removed under the same lock as it was read, so that no other sender can pick up the record
    // while this greeting is on its way.
    s.pending_x3dh.erase(pending);
    own_pk = s.x25519_pk;
    display_name = s.display_name;
  }

  auto state = crypto::ratchet_state_from_json(session_text);
  if (!state) {
    print_err("[!] ContactHello: bad ratchet state: " + screen_safe(state.error().display()) +
              "\n");
    // Nothing has been written back yet, so the stored session should still equal session_text;
    // the same holds when encryption fails.
    restore_handshake(app, chat_id, session_text, std::move(handshake));
    return;
  }
  auto sealed =
      crypto::ratchet_encrypt(state.value(), bytes_of(CONTACT_HELLO_TEXT), bytes_of(display_name));
  if (!sealed) {
    print_err("[!] ContactHello encrypt failed: " + screen_safe(sealed.error().display()) + "\n");
    restore_handshake(app, chat_id, session_text, std::move(handshake));
    return;
  }

  // Serialised after encrypting, because ratchet_encrypt works on this state and the next message
  // has to continue from where it left off.
  const std::string advanced = crypto::ratchet_state_to_json(state.value());
  {
    std::lock_guard lock(app->mu);
    // Stored before the send, so that the state used for this message is not used for another one
    // even if delivery fails.
    app->state.ratchet_states[chat_id] = advanced;
    app->state.message_numbers[chat_id] = 1;
  }

  const crypto::RatchetMessage& message = sealed.value();
  const Envelope body = build_prekey_envelope("ContactHello", chat_id, own_pk, message.id,
                                              crypto::ratchet_message_to_json(message),
                                              message.nonce, handshake, display_name);
  if (!app->relay->send(body)) {
    print_err("[relay] ContactHello to " + screen_safe(chat_id) +
              " not delivered (will still work once you /open and send a real message)\n");
    // The stored session is now the advanced one, so that is the text to compare with;
    // session_text would no longer match and the handshake would be lost.
    restore_handshake(app, chat_id, advanced, std::move(handshake));
    return;
  }
  print_out("[crypto] ContactHello sent to " + screen_safe(chat_id) + "\n");
}

void query_presence(const AppHandle& app, const std::string& arg) {
  const std::string id = utf8_cut_bytes(arg, kIdLength);
  const RelayResult<std::optional<RelayPresence>> answer = app->relay->presence(id);
  // A failed request and a missing entry both become an absent presence, which presence_line words
  // as one message.
  print_out(presence_line(id, answer ? answer.value() : std::nullopt));
}

void show_fingerprint(const AppHandle& app) {
  // Held to the end, since s and chat refer into the shared state up to the last use of the name.
  std::lock_guard lock(app->mu);
  const AppState& s = app->state;
  if (!s.active_chat) {
    print_out("No active conversation. Use /open first.\n");
    return;
  }
  auto chat = s.chats.find(*s.active_chat);
  if (chat == s.chats.end()) return;
  std::string sn;
  // The computation can throw; catching it here turns that into a message and keeps the command
  // from ending the program.
  try {
    sn = crypto::safety_number(s.x25519_pk, chat->second.peer_pk, builtin_safety_params());
  } catch (const std::exception& e) {
    print_err(std::string("[!] Safety number unavailable: ") + e.what() + "\n");
    return;
  }
  print_out("\nSafety number for " + screen_safe(chat->second.name) + ":\n  " + sn + "\n\n");
  print_out("Verify this with your contact to prevent MITM.\n\n");
}

}  // namespace qn
