// /account_reset: erases the identity and every local file and starts afresh.
#pragma once

#include <string>

#include "shell/app/app_state.h"
#include "platform/line_editor.h"

namespace qn {

// Asks first; then reset_account.
void account_reset(const AppHandle& app, LineEditor& editor);

// The reset itself, without a question: stops the push channel, deletes every
// data file, clears the editor's history (when there is an editor), starts
// with a new identity and a new push channel. Returns the new user id.
std::string reset_account(const AppHandle& app, LineEditor* editor);

}  // namespace qn
