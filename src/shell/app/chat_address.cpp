/*
 * Resolves what a user typed to one chat id, a list of candidates or nothing. The matching works
 * on a plain map; a wrapper runs it under the application lock and returns copies, so the result
 * stays valid after the lock is released. The command helper builds on that wrapper and prints
 * only once the lock is free again.
 */
#include "shell/app/chat_address.h"

#include <mutex>

#include "shell/app/console_lines.h"
#include "shell/app/text_util.h"
#include "text/screen_text.h"

namespace qn {

namespace {

// Empty text is not hex, although the loop alone would let it through.
bool is_hex(std::string_view text) {
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !letter) return false;
  }
  return !text.empty();
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

ChatAddress resolve_chat(const std::map<std::string, ChatEntry>& chats, std::string_view typed) {
  ChatAddress address;
  if (typed.empty()) return address;
  // A whole id wins outright, even if the same text is also another chat's name or prefix. This
  // lookup is case-sensitive; an id typed in another case can still match as a hex prefix below.
  if (const auto exact = chats.find(std::string(typed)); exact != chats.end()) {
    address.kind = ChatAddress::Kind::Found;
    address.chat_id = exact->first;
    return address;
  }
  // "abc" is hex but shorter than kMinAddressPrefix, so it can match only as a name. "Beef" is
  // tried both as the prefix "beef" and as a name.
  const bool hex = typed.size() >= kMinAddressPrefix && is_hex(typed);
  const std::string hex_prefix = hex ? lower_ascii(typed) : std::string();
  const std::string folded = to_lower_utf8(typed);
  for (const auto& [id, chat] : chats) {
    const bool by_prefix =
        hex && (lower_ascii(id).starts_with(hex_prefix) ||
                lower_ascii(chat.peer_pk).starts_with(hex_prefix));
    const bool by_name = !chat.name.empty() && to_lower_utf8(chat.name) == folded;
    // One entry per chat even when both tests match, so a chat is never ambiguous with itself.
    if (by_prefix || by_name) address.candidates.push_back(ChatCandidate{id, chat.name});
  }
  // With no candidates the kind stays at its default, NotFound.
  if (address.candidates.size() == 1) {
    address.kind = ChatAddress::Kind::Found;
    address.chat_id = address.candidates.front().chat_id;
    // Callers may rely on candidates being filled only when the kind is Ambiguous.
    address.candidates.clear();
  } else if (address.candidates.size() > 1) {
    address.kind = ChatAddress::Kind::Ambiguous;
  }
  return address;
}

ChatAddress resolve_chat(const AppHandle& app, std::string_view typed) {
  std::lock_guard lock(app->mu);
  return resolve_chat(app->state.chats, typed);
}

std::optional<std::string> chosen_chat(const AppHandle& app, const std::string& typed) {
  const ChatAddress address = resolve_chat(app, typed);
  switch (address.kind) {
    case ChatAddress::Kind::Found: return address.chat_id;
    case ChatAddress::Kind::Ambiguous: print_out(ambiguity_lines(typed, address.candidates)); break;
    case ChatAddress::Kind::NotFound: print_out("No chat with id " + screen_safe(typed) + "\n"); break;
  }
  return std::nullopt;
}

bool name_shared(const std::map<std::string, ChatEntry>& chats, const std::string& chat_id,
                 const std::string& name) {
  const std::string folded = to_lower_utf8(name);
  for (const auto& [id, chat] : chats) {
    if (id != chat_id && to_lower_utf8(chat.name) == folded) return true;
  }
  return false;
}

std::string short_id(std::string_view chat_id) {
  return std::string(chat_id.substr(0, kShortIdLength));
}

std::string ambiguity_lines(std::string_view typed, const std::vector<ChatCandidate>& candidates) {
  // Names and ids come from peers and from what was typed.
  std::string text = "Several chats match '" + screen_safe(typed) + "'; use more of the id:\n";
  for (const ChatCandidate& c : candidates) {
    text += "  " + screen_safe(c.chat_id) + "  " + screen_safe(c.name) + "\n";
  }
  return text;
}

}  // namespace qn
