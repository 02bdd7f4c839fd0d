// Commands that change the chat list or the own name: /rename, /delete,
// /my_nickname.
#pragma once

#include <string>

#include "shell/app/app_state.h"
#include "platform/line_editor.h"

namespace qn {

// The operations behind the commands; they print nothing and save nothing.
// False: there is no chat with that id.
bool rename_entry(const AppHandle& app, const std::string& id, const std::string& new_name);
// Removes the chat, its messages and its session (not the processed ids) and
// closes it when open.
void forget_chat(const AppHandle& app, const std::string& id);

void rename_chat(const AppHandle& app, const std::string& arg);  // "<id> <new name>"
void delete_chat(const AppHandle& app, LineEditor& editor, const std::string& id);
void change_nickname(const AppHandle& app, const std::string& name);

}  // namespace qn
