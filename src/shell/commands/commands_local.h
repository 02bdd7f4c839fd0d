// Commands that only read or tidy local state: /help, /chats, /close,
// /history, /info, /settings, /invite.
#pragma once

#include <string>
#include <vector>

#include "shell/app/app_state.h"

namespace qn {

void show_help();
void list_chats(const AppHandle& app);
void close_conversation(const AppHandle& app);
void show_history(const AppHandle& app);
void show_info(const AppHandle& app);
void show_settings(const AppHandle& app);
void show_invite(const AppHandle& app);

// "quillnest:invite:{user_id}:{x25519_pk}:{display_name}". Caller holds the lock.
std::string invite_string(const AppState& locked_state);

// One row of /chats (line feed included).
std::string format_chat_row(const std::string& key, const ChatEntry& chat, bool active);
// One row of the message-history block (line feed included).
std::string format_history_row(const StoredMessage& message);
// The message-history block shown by /history and /open.
// With `outbox`, each outgoing message it knows is marked with its delivery
// state (delivery_mark).
void print_history(const std::vector<StoredMessage>& messages, const Outbox* outbox = nullptr);

}  // namespace qn
