// What Tab offers at the prompt: a command word at the start of the line, and
// after a command that takes a chat, the chats' names and ids.
#pragma once

#include <string>
#include <vector>

#include "shell/app/app_state.h"

namespace qn {

// The candidates for `word` typed after `before`, matched at their start
// without regard to case, in the order shown: names, then ids. Caller holds
// the lock.
std::vector<std::string> completion_candidates(const AppState& locked_state,
                                               const std::vector<std::string>& commands,
                                               const std::string& before, const std::string& word);

}  // namespace qn
