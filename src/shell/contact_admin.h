// Commands that change the chat list or the own name: /rename, /delete,
// /my_nickname.
#pragma once

#include <string>

#include "shell/app_state.h"
#include "platform/line_editor.h"

namespace qn {

void rename_chat(const AppHandle& app, const std::string& arg);  // "<id> <new name>"
void delete_chat(const AppHandle& app, LineEditor& editor, const std::string& id);
void change_nickname(const AppHandle& app, const std::string& name);

}  // namespace qn
