// /account_reset: erases the identity and every local file and starts afresh.
#pragma once

#include <string>

#include "shell/app/app_state.h"
#include "platform/line_editor.h"

namespace qn {

// Asks first; then reset_account.
void account_reset(const AppHandle& app, LineEditor& editor);

struct ResetOutcome {
  std::string user_id;  // the new identity
  // Whether the relay was told that the old identity is retired, so that
  // contacts writing to it are told; why not, when it was not.
  bool old_retired = false;
  std::string retire_problem;
};

// The reset itself, without a question: stops the push channel, tells the
// relay the old identity is retired (best effort, bounded like every relay
// request), deletes every data file, clears the editor's history (when there
// is an editor), starts with a new identity and a new push channel.
ResetOutcome reset_account(const AppHandle& app, LineEditor* editor);

}  // namespace qn
