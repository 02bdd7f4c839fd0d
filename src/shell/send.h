// Sending a typed line to the open conversation.
#pragma once

#include <string>

#include "shell/app_state.h"

namespace qn {

// Seals `text` for the partner of the active chat (ratchet, or the legacy
// scheme when there is no usable session), posts it to the relay and, once the
// relay has accepted it, stores it and saves every store. Prints its outcome.
// Bytes that are not UTF-8 are replaced by U+FFFD first, in what is sent and
// what is stored alike.
void send_message(const AppHandle& app, const std::string& line);

}  // namespace qn
