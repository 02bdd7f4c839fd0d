// The JSON form of the ratchet sessions and send counters ("ratchets.json").
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace qn {

// {"numbers":{key:counter},"states":{key:"<session JSON as text>"}}
nlohmann::json ratchets_to_json(const std::map<std::string, std::string>& states,
                                const std::map<std::string, std::uint64_t>& numbers);

// Every key under "states" becomes ready, even when its value is not a string
// (its state text is then empty). Counters that are not non-negative 64-bit
// integers load as 0.
void merge_ratchets(const nlohmann::json& doc, std::map<std::string, std::string>& states,
                    std::set<std::string>& ready, std::map<std::string, std::uint64_t>& numbers);

}  // namespace qn
