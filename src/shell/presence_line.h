// What /online prints for a presence answer of the relay.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qn {

// The line for `id` given the relay's answer (absent when the request failed
// or the answer was not JSON). Only the JSON value true counts as online; a
// platform or version that is not a text shows as "unknown".
std::string presence_line(const std::string& id, const std::optional<nlohmann::json>& answer);

}  // namespace qn
