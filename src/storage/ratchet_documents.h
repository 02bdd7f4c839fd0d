// The JSON form of the ratchet sessions and send counters ("ratchets.json").
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace qn {

// {"numbers":{key:counter},"states":{key:"<session JSON as text>"}}, and
// "fresh":[key...] for the sessions initiated here that carried no message
// yet, only when there is one: a file without them has the older form.
nlohmann::json ratchets_to_json(const std::map<std::string, std::string>& states,
                                const std::map<std::string, std::uint64_t>& numbers,
                                const std::set<std::string>& fresh = {});

// Every key under "states" becomes ready, even when its value is not a string
// (its state text is then empty). Counters that are not non-negative 64-bit
// integers load as 0.
void merge_ratchets(const nlohmann::json& doc, std::map<std::string, std::string>& states,
                    std::set<std::string>& ready, std::map<std::string, std::uint64_t>& numbers);
// The "fresh" list; a missing or malformed one, or a non-string element,
// adds nothing.
void merge_fresh(const nlohmann::json& doc, std::set<std::string>& fresh);

}  // namespace qn
