// "secure.json": the own pre-key material, one string member per key.
// Independent of the AppState lock, but calls never interleave with each other.
#pragma once

#include <optional>
#include <string>

namespace qn {

std::optional<std::string> secure_get(const std::string& key);
void secure_set(const std::string& key, const std::string& value);

}  // namespace qn
