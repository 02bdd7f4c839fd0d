#include "shell/front/completion_words.h"

#include <set>

#include "shell/app/text_util.h"
#include "text/white_space.h"

namespace qn {

namespace {

// The commands whose first argument names a chat.
const std::set<std::string>& chat_commands() {
  static const std::set<std::string> names = {"/open",   "/delete",  "/rename", "/online",
                                              "/fingerprint", "/block", "/unblock", "/accept"};
  return names;
}

bool starts_folded(const std::string& text, const std::string& folded_prefix) {
  return to_lower_utf8(text).starts_with(folded_prefix);
}

}  // namespace

std::vector<std::string> completion_candidates(const AppState& s,
                                               const std::vector<std::string>& commands,
                                               const std::string& before, const std::string& word) {
  std::vector<std::string> out;
  const std::string folded = to_lower_utf8(word);
  const std::string head = trim_whitespace(before);
  if (head.empty()) {
    if (!word.starts_with("/")) return out;
    for (const std::string& name : commands) {
      if (name.starts_with(folded)) out.push_back(name);
    }
    return out;
  }
  // Only the word right after the command: "/rename <id> <new name>" takes
  // a chat first and free text after it.
  if (head.find(' ') != std::string::npos || !chat_commands().contains(to_lower_utf8(head))) {
    return out;
  }
  std::set<std::string> seen;
  for (const auto& [id, chat] : s.chats) {
    // A name with blanks would be cut into several words when typed back.
    const bool usable = !chat.name.empty() && chat.name.find(' ') == std::string::npos;
    if (usable && starts_folded(chat.name, folded) && seen.insert(chat.name).second) {
      out.push_back(chat.name);
    }
  }
  for (const auto& [id, chat] : s.chats) {
    if (id.starts_with(folded) && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

}  // namespace qn
