// /search TEXT: the stored lines that contain a text, with their dates, in the
// open chat or, with none open, in every chat.
#pragma once

#include <string>

#include "shell/app/app_state.h"

namespace qn {

// The report /search prints, found under the lock the caller holds.
std::string search_report(const AppState& locked_state, const std::string& text);

void search_messages(const AppHandle& app, const std::string& text);

}  // namespace qn
