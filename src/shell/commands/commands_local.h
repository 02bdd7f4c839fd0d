// Commands that only read or tidy local state: /help, /chats, /close,
// /history, /info, /settings, /invite.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/app/app_state.h"

namespace qn {

void show_help();
void list_chats(const AppHandle& app);
void close_conversation(const AppHandle& app);
// /history [N]: the open chat's messages, or its last N.
void show_history(const AppHandle& app, const std::string& arg);
void show_info(const AppHandle& app);
void show_settings(const AppHandle& app);
void show_invite(const AppHandle& app);

// The block after /settings: where the settings file is looked for, and each
// value with where it came from.
std::string settings_origins(const UserSettings& settings);

// "quillnest:invite:{user_id}:{x25519_pk}:{display_name}". Caller holds the lock.
std::string invite_string(const AppState& locked_state);

// One row of /chats (line feed included).
std::string format_chat_row(const std::string& key, const ChatEntry& chat, bool active);
// One row of the message-history block (line feed included), its clock
// shifted by `offset_minutes` from UTC.
std::string format_history_row(const StoredMessage& message, int offset_minutes = 0);
// The message-history block shown by /history and /open: the `last` newest
// messages (saying how many earlier ones are left out), with a date line
// wherever the day changes. With `outbox`, each outgoing message it knows is
// marked with its delivery state (delivery_mark).
void print_history(const std::vector<StoredMessage>& messages,
                   std::size_t last = static_cast<std::size_t>(-1),
                   TimeZoneChoice zone = TimeZoneChoice::Utc, const Outbox* outbox = nullptr);
// A positive decimal count of at most 9 digits, as /history takes it.
std::optional<std::size_t> parse_count(const std::string& text);

}  // namespace qn
