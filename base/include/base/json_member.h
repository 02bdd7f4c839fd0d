// Reading members of JSON from outside (the data folder, the relay's answers,
// the release manifest), where any member may be missing or of another type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qn {

// The string member `key` of `object`; absent when `object` is not an object
// or the member is missing or not a string.
[[nodiscard]] std::optional<std::string> json_text_member(const nlohmann::json& object,
                                                          std::string_view key);

}  // namespace qn
