// The prompt loop: one line at a time to the dispatcher or to sending.
#pragma once

#include <filesystem>
#include <string>

#include "shell/app/app_state.h"
#include "platform/line_editor.h"

namespace qn {

// "{label}> ": the open chat's name, the open chat's id when it has no entry,
// or the own user id when no conversation is open. Caller holds the lock.
std::string prompt_for(const AppState& locked_state);

// Runs until end of input, an interrupt or a read error, then sets
// shutdown_flag, stops the push channel, saves the line history and every
// store and says goodbye.
void run_interactive_loop(const AppHandle& app, LineEditor& editor,
                          const std::filesystem::path& history_file);

}  // namespace qn
