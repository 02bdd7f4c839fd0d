// Request targets: the path and the query members.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qn::relay {

struct Target {
  std::string path;                          // as sent, without the query
  std::map<std::string, std::string> query;  // percent-decoded; the first of repeated names wins
};

// Splits "/ws?user_id=a&x=%2B" into path and decoded members. A malformed
// percent escape leaves the member out. "+" stays "+": clients escape it.
Target parse_target(std::string_view target);

// "%41b" -> "Ab"; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

std::optional<std::string> query_value(const Target& target, const std::string& name);

}  // namespace qn::relay
