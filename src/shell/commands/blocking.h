// /block, /unblock and /accept: refusing a sender, taking them back, and
// accepting a first contact that waits (with the setting `requests`). The
// operations print nothing; the commands print their outcome.
#pragma once

#include <optional>
#include <string>

#include "shell/app/app_state.h"

namespace qn {

enum class RuleChange { Done, Already, NoSuchChat, Ambiguous };

struct RuleOutcome {
  RuleChange change = RuleChange::NoSuchChat;
  std::string chat_id;  // the chat (or user id) the word named
  std::string listing;  // the candidates, for Ambiguous
};

// A chat's id, prefix or name; for /block and /unblock also a user id with no
// chat (a sender may be refused before, or after, their chat is deleted).
RuleOutcome block_sender(const AppHandle& app, const std::string& typed);
RuleOutcome unblock_sender(const AppHandle& app, const std::string& typed);
RuleOutcome accept_request(const AppHandle& app, const std::string& typed);

// The user opened or added this chat: a request from it counts as accepted.
// Saves the rules when that changed anything.
void accept_if_requested(const AppHandle& app, const std::string& chat_id);

void block_command(const AppHandle& app, const std::string& typed);
void unblock_command(const AppHandle& app, const std::string& typed);
void accept_command(const AppHandle& app, const std::string& typed);

}  // namespace qn
