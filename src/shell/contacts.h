// The commands that involve another person: /open, /add, /online, /fingerprint.
#pragma once

#include <string>

#include "shell/app_state.h"

namespace qn {

// /open: looks the user up at the relay, opens (or creates) the chat, shows its
// history and sets up the ratchet session (see establish_session).
void open_conversation(const AppHandle& app, const std::string& arg);

// /add: "quillnest:invite:<userId>:<publicKey>:<name>" becomes a chat entry,
// then the new contact is greeted.
void add_contact(const AppHandle& app, const std::string& invite);

// The encrypted greeting after /add; silent when a session already exists.
void send_contact_hello(const AppHandle& app, const std::string& chat_id);

// /online: asks the relay whether a user is connected.
void query_presence(const AppHandle& app, const std::string& arg);

// /fingerprint: the safety number of the open conversation.
void show_fingerprint(const AppHandle& app);

}  // namespace qn
