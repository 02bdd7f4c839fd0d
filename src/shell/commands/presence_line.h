// What /online prints for a presence answer of the relay.
#pragma once

#include <optional>
#include <string>

#include "relay_client/relay_records.h"

namespace qn {

// The line for `id` given its entry in the relay's answer (absent when the
// request failed, the answer was not JSON or it had no entry for `id`).
std::string presence_line(const std::string& id, const std::optional<RelayPresence>& presence);

}  // namespace qn
