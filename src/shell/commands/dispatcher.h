// Commands: every input line that begins with "/".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/app/app_state.h"
#include "platform/line_editor.h"

namespace qn {

// A command line split into its lower-cased word and its argument. The line is
// cut at the first blank (U+0020) only; the argument is trimmed and is absent
// when nothing but white space follows the word.
struct CommandLine {
  std::string word;
  std::optional<std::string> arg;
  bool operator==(const CommandLine&) const = default;
};
CommandLine parse_command_line(const std::string& line);

// Runs one command to completion, confirmation questions and relay exchanges
// included. /quit, /exit and an installed update end the process.
void dispatch_command(const AppHandle& app, LineEditor& editor, const std::string& line);

// Every command word, "/help" to "/unblock", in order.
std::vector<std::string> command_names();

}  // namespace qn
