// The commands that involve another person: /open, /add, /online, /fingerprint.
#pragma once

#include <optional>
#include <string>

#include "relay_client/relay_records.h"
#include "shell/app/app_state.h"

namespace qn {

// A partner looked up at the relay by user id or key prefix (cut to 16 bytes).
// When found, a chat exists for them afterwards (an existing one unchanged).
struct FoundPartner {
  enum class Status { Found, Unreachable, NotRegistered };
  Status status = Status::Unreachable;
  std::string prefix;  // what was looked up
  std::string chat_id;
  std::string peer_key;
  RelayIdentity identity;
};
FoundPartner find_partner(const AppHandle& app, const std::string& arg);
// The user's own id: there is no chat to be had with it.
bool is_own_id(const AppHandle& app, const std::string& id);

// /open: looks the user up at the relay, opens (or creates) the chat, shows its
// history and sets up the ratchet session (see establish_session).
void open_conversation(const AppHandle& app, const std::string& arg);

// "quillnest:invite:<userId>:<publicKey>:<name>"; absent when malformed.
struct Invite {
  std::string chat_id;  // from the key: the user id in the invite is not trusted
  std::string public_key;
  std::string name;
};
std::optional<Invite> parse_invite(const std::string& invite);
// Adds the chat, or replaces the entry under its id. Saves nothing.
void add_invited(const AppHandle& app, const Invite& invite);

// /add: the invite becomes a chat entry, then the new contact is greeted.
void add_contact(const AppHandle& app, const std::string& invite);

enum class HelloOutcome { Sent, SessionExists, NotRegistered, NotSent };
// The encrypted greeting after /add; silent when a session already exists.
// Failures print their own lines.
HelloOutcome send_contact_hello(const AppHandle& app, const std::string& chat_id);

// /online: asks the relay whether a user is connected.
void query_presence(const AppHandle& app, const std::string& arg);

// The safety number of a chat; absent (and reported) when it cannot be
// computed. Caller holds the lock.
std::optional<std::string> chat_safety_number(const AppState& locked_state, const ChatEntry& chat);

// /fingerprint [chat]: the safety number of the named chat, else of the open
// conversation.
void show_fingerprint(const AppHandle& app, const std::string& arg);

}  // namespace qn
