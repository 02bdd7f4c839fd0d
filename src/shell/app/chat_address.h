// Which chat a typed address means. People type what they remember of a
// contact: the whole id, the first few hex digits of the id or of the public
// key, or the name the chat is shown under. One resolver serves every command
// and JSON method that takes a chat, so they all agree on what a word means.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app/app_state.h"
#include "storage/store_types.h"

namespace qn {

// Hex prefixes shorter than this match too much to be taken as an address.
inline constexpr std::size_t kMinAddressPrefix = 4;
// The id shown beside a name to tell chats apart; long enough to type back.
inline constexpr std::size_t kShortIdLength = 8;

struct ChatCandidate {
  std::string chat_id;
  std::string name;
  bool operator==(const ChatCandidate&) const = default;
};

struct ChatAddress {
  enum class Kind { Found, NotFound, Ambiguous };
  Kind kind = Kind::NotFound;
  std::string chat_id;                     // set when Found
  std::vector<ChatCandidate> candidates;   // set when Ambiguous, in id order
};

// The whole id matches first. Otherwise every chat whose id or public key
// starts with the typed hex (at least kMinAddressPrefix digits, any case), or
// whose name equals the typed text ignoring case, is a candidate; exactly one
// candidate is found, more are ambiguous.
ChatAddress resolve_chat(const std::map<std::string, ChatEntry>& chats, std::string_view typed);

// The same over the app's chats, under its lock.
ChatAddress resolve_chat(const AppHandle& app, std::string_view typed);

// For a command: the id of the chat `typed` names, or nothing after printing
// why (the candidates, or "No chat with id {typed}").
std::optional<std::string> chosen_chat(const AppHandle& app, const std::string& typed);

// Another chat is shown under `name` (any case): the name alone does not say
// which chat is meant.
bool name_shared(const std::map<std::string, ChatEntry>& chats, const std::string& chat_id,
                 const std::string& name);

// The first kShortIdLength characters of a chat id.
std::string short_id(std::string_view chat_id);

// "Several chats match 'x':" and one line per candidate, for the terminal.
std::string ambiguity_lines(std::string_view typed, const std::vector<ChatCandidate>& candidates);

}  // namespace qn
