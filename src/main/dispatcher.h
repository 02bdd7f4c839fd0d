// Commands: every input line that begins with "/".
#pragma once

#include <string>
#include <vector>

#include "main/app_state.h"
#include "platform/line_editor.h"

namespace qn {

void dispatch_command(const AppHandle& app, LineEditor& editor, const std::string& line);
void print_history(const std::vector<StoredMessage>& messages);

}  // namespace qn
