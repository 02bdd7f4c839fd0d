#include "shell/commands/contacts.h"

#include <quillnest_crypto.h>

#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "relay_client/envelope.h"
#include "relay_client/relay_api.h"
#include "shell/app/app_store.h"
#include "shell/app/chat_address.h"
#include "shell/app/console_lines.h"
#include "shell/commands/blocking.h"
#include "shell/commands/commands_local.h"
#include "shell/messaging/handshake_post.h"
#include "shell/commands/presence_line.h"
#include "shell/commands/safety_params.h"
#include "text/screen_text.h"
#include "shell/messaging/session_setup.h"
#include "base/user_id.h"
#include "base/utf8.h"

namespace qn {

namespace {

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

constexpr std::size_t kHistoryOnOpen = 20;

// A chat with oneself has no partner to keep a session with: every message
// would start a recovery with oneself.
constexpr const char* kOwnInvite =
    "That is your own invite: give it to others. A chat with yourself is not possible.\n";

}  // namespace

bool is_own_id(const AppHandle& app, const std::string& id) {
  std::lock_guard lock(app->mu);
  return !id.empty() && id == app->state.user_id;
}

FoundPartner find_partner(const AppHandle& app, const std::string& arg) {
  FoundPartner found;
  found.prefix = user_id_of(arg);
  const RelayResult<RelayIdentity> identity = app->relay->identity(found.prefix);
  if (!identity) {
    found.status = FoundPartner::Status::Unreachable;
    return found;
  }
  if (!identity->registered) {
    found.status = FoundPartner::Status::NotRegistered;
    return found;
  }
  found.status = FoundPartner::Status::Found;
  found.identity = identity.value();
  found.peer_key = identity->x25519_public_key.value_or(found.prefix);
  // What was typed may be any prefix of a key; the chat is always keyed by the
  // user id derived from the key the relay returned.
  found.chat_id = user_id_of(found.peer_key);
  {
    std::lock_guard lock(app->mu);
    app->state.chats.try_emplace(found.chat_id, ChatEntry{found.prefix, found.peer_key, "", 0});
  }
  // Seeking someone out accepts them.
  accept_if_requested(app, found.chat_id);
  return found;
}

void open_conversation(const AppHandle& app, const std::string& arg) {
  // A saved chat may be named by its name or a short prefix; the relay knows
  // only ids, so such a word is looked up under the chat's id.
  const ChatAddress address = resolve_chat(app, arg);
  if (address.kind == ChatAddress::Kind::Ambiguous) {
    print_out(ambiguity_lines(arg, address.candidates));
    return;
  }
  const bool by_address = address.kind == ChatAddress::Kind::Found && address.chat_id != arg;
  const std::string lookup = by_address ? address.chat_id : arg;
  // What is typed is often pasted from elsewhere.
  const std::string shown_prefix = screen_safe(user_id_of(lookup));
  print_out("Looking up " + shown_prefix + "...\n");

  const FoundPartner found = find_partner(app, lookup);
  switch (found.status) {
    case FoundPartner::Status::Unreachable:
      print_out("User " + shown_prefix + " not found on relay.\n");
      return;
    case FoundPartner::Status::NotRegistered:
      print_out("User " + shown_prefix + " not found on relay. Ask them to register first.\n");
      return;
    case FoundPartner::Status::Found:
      break;
  }
  const std::string& prefix = found.prefix;
  const std::string& chat_id = found.chat_id;
  const std::string& peer_key = found.peer_key;

  std::vector<StoredMessage> history;
  TimeZoneChoice zone = TimeZoneChoice::Utc;
  std::string shown = shown_prefix;
  bool cleared = false;
  Outbox sent;  // the delivery marks, read with the history
  {
    std::lock_guard lock(app->mu);
    AppState& s = app->state;
    s.active_chat = chat_id;
    auto it = s.messages.find(chat_id);
    if (it != s.messages.end()) {
      history = it->second;
      for (const StoredMessage& m : history) {
        if (const OutboxRecord* r = m.is_outgoing ? s.outbox.find(m.id) : nullptr) sent.add(*r);
      }
    }
    zone = s.prefs.zone;
    if (auto chat = s.chats.find(chat_id); chat != s.chats.end()) {
      if (by_address) shown = screen_safe(chat->second.name) + " (" + shown_prefix + ")";
      // Opening the chat shows what came in: it is read now.
      cleared = chat->second.unread != 0;
      chat->second.unread = 0;
    }
  }

  print_out("Opened conversation with " + shown + "\n");
  print_out("Type your message and press Enter. /close to close.\n");
  // A long history would push everything else off the screen: the newest
  // messages, and how to see the rest.
  if (!history.empty())
    print_history(history, kHistoryOnOpen, zone, &sent);
  else
    print_out("\n");
  if (cleared) (void)save_all(*app);  // a failure is reported by the save itself

  establish_session(app, chat_id, prefix, peer_key, found.identity);
}

std::optional<Invite> parse_invite(const std::string& invite) {
  const std::vector<std::string> pieces = split_all(invite, ':');
  if (pieces.size() < 5 || pieces[0] != "quillnest" || pieces[1] != "invite") return std::nullopt;
  // The user id in the invite is not trusted: the chat is keyed by the key.
  return Invite{user_id_of(pieces[3]), pieces[3], pieces[4]};
}

void add_invited(const AppHandle& app, const Invite& invite) {
  {
    std::lock_guard lock(app->mu);
    app->state.chats[invite.chat_id] = ChatEntry{invite.name, invite.public_key, "", 0};
  }
  accept_if_requested(app, invite.chat_id);
}

void add_contact(const AppHandle& app, const std::string& text) {
  const std::optional<Invite> invite = parse_invite(text);
  if (!invite) {
    print_out("Invalid invite format. Expected: quillnest:invite:<userId>:<publicKey>:<name>\n");
    return;
  }
  if (is_own_id(app, invite->chat_id)) {
    print_out(kOwnInvite);
    return;
  }
  add_invited(app, *invite);
  // The invite was pasted from a message or a page: its fields are outside text.
  print_out("Added contact. Use /open " + screen_safe(invite->chat_id) + " to start chatting.\n");
  (void)send_contact_hello(app, invite->chat_id);  // reports its own outcome
}

HelloOutcome send_contact_hello(const AppHandle& app, const std::string& chat_id) {
  std::string peer_key;
  {
    std::lock_guard lock(app->mu);
    if (app->state.sessions.ready(chat_id)) return HelloOutcome::SessionExists;
    auto chat = app->state.chats.find(chat_id);
    if (chat == app->state.chats.end()) return HelloOutcome::NotSent;
    peer_key = chat->second.peer_pk;
  }

  const RelayResult<RelayIdentity> identity = app->relay->identity(chat_id);
  if (!identity) {
    print_err("[relay] ContactHello: lookup for " + screen_safe(chat_id) + " failed, skipping\n",
              LineKind::Diagnostic);
    return HelloOutcome::NotSent;
  }
  if (!identity->registered) {
    print_err("[relay] ContactHello: " + screen_safe(chat_id) + " not registered yet, skipping\n",
              LineKind::Diagnostic);
    return HelloOutcome::NotRegistered;
  }

  x3dh_start(app, chat_id, chat_id, peer_key, identity.value());

  // Nothing to send when no session was made or its handshake has gone out
  // already (with a message typed meanwhile).
  const HandshakeMessage hello = seal_handshake_message(app, chat_id, CONTACT_HELLO_TEXT);
  const Sealed& sealed = hello.sealed;
  switch (sealed.status) {
    case Sealed::Status::Sealed:
      break;
    case Sealed::Status::BadState:
      print_err("[!] ContactHello: bad ratchet state: " + screen_safe(sealed.error->display()) +
                "\n");
      return HelloOutcome::NotSent;
    case Sealed::Status::EncryptFailed:
      print_err("[!] ContactHello encrypt failed: " + screen_safe(sealed.error->display()) + "\n");
      return HelloOutcome::NotSent;
    case Sealed::Status::NoSession:
    case Sealed::Status::NoHandshake:
      return HelloOutcome::NotSent;
  }

  const crypto::RatchetMessage& message = sealed.message;
  const Envelope body = build_prekey_envelope("ContactHello", chat_id, hello.own_pk, message.id,
                                              crypto::ratchet_message_to_json(message),
                                              message.nonce, *sealed.handshake, hello.own_name);
  if (!post_handshake(app, chat_id, hello, body)) {
    print_err("[relay] ContactHello to " + screen_safe(chat_id) +
              " not delivered (will still work once you /open and send a real message)\n");
    return HelloOutcome::NotSent;
  }
  print_out("[crypto] ContactHello sent to " + screen_safe(chat_id) + "\n", LineKind::Diagnostic);
  return HelloOutcome::Sent;
}

void query_presence(const AppHandle& app, const std::string& arg) {
  // A saved chat's name or prefix asks about that chat; any other word is
  // asked about as typed.
  const ChatAddress address = resolve_chat(app, arg);
  if (address.kind == ChatAddress::Kind::Ambiguous) {
    print_out(ambiguity_lines(arg, address.candidates));
    return;
  }
  const std::string id =
      user_id_of(address.kind == ChatAddress::Kind::Found ? address.chat_id : arg);
  const RelayResult<std::optional<RelayPresence>> answer = app->relay->presence(id);
  print_out(presence_line(id, answer ? answer.value() : std::nullopt));
}

std::optional<std::string> chat_safety_number(const AppState& s, const ChatEntry& chat) {
  try {
    return crypto::safety_number(s.x25519_pk, chat.peer_pk, builtin_safety_params());
  } catch (const std::exception& e) {
    print_err(std::string("[!] Safety number unavailable: ") + e.what() + "\n");
    return std::nullopt;
  }
}

void show_fingerprint(const AppHandle& app, const std::string& arg) {
  std::optional<std::string> named;
  if (!arg.empty()) {
    named = chosen_chat(app, arg);
    if (!named) return;
  }
  std::lock_guard lock(app->mu);
  const AppState& s = app->state;
  if (!named && !s.active_chat) {
    print_out("No active conversation. Use /open first.\n");
    return;
  }
  auto chat = s.chats.find(named ? *named : *s.active_chat);
  if (chat == s.chats.end()) return;
  const std::optional<std::string> number = chat_safety_number(s, chat->second);
  if (!number) return;
  const std::string& sn = *number;
  print_out("\nSafety number for " + screen_safe(chat->second.name) + ":\n  " + sn + "\n\n");
  print_out("Verify this with your contact to prevent MITM.\n\n");
}

}  // namespace qn
