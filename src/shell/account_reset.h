// /account_reset: erases the identity and every local file and starts afresh.
#pragma once

#include "shell/app_state.h"
#include "platform/line_editor.h"

namespace qn {

void account_reset(const AppHandle& app, LineEditor& editor);

}  // namespace qn
