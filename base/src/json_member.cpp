/*
 * Reads one string member, checking types before the conversion, because the library's get throws
 * on a mismatch.
 */
#include "base/json_member.h"

namespace qn {

std::optional<std::string> json_text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace qn
