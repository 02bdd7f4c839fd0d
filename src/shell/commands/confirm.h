// The yes/no question of destructive commands.
#pragma once

#include <string>

#include "platform/line_editor.h"

namespace qn {

inline constexpr const char* CONFIRM_PROMPT = "Type 'yes' to confirm: ";
inline constexpr const char* INSTALL_PROMPT = "Type 'yes' to install: ";

// Asks with `prompt` on the shell's own editor. Only the answer "yes" (after
// trimming, case-sensitive) agrees; end of input, an interrupt or a read error
// count as an empty answer. Any refusal prints "Cancelled.\n".
// Never call it while holding the AppState lock.
bool confirm(LineEditor& editor, const std::string& prompt);

}  // namespace qn
