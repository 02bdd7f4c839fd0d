/*
 * Writes session states, send counters and the fresh set into one JSON object, and merges such an
 * object back into the caller's containers. The merge functions add or overwrite entries and never
 * clear, so a caller that wants exactly the document's content must start with empty containers.
 * The fresh set is read by its own function, apart from the other two.
 */
#include "storage/ratchet_documents.h"

namespace qn {

using nlohmann::json;

json ratchets_to_json(const std::map<std::string, std::string>& states,
                      const std::map<std::string, std::uint64_t>& numbers,
                      const std::set<std::string>& fresh) {
  json doc_numbers = json::object();
  for (const auto& [key, n] : numbers) doc_numbers[key] = n;
  json doc_states = json::object();
  // Kept as text, not a nested object, so the session record's own field order
  // survives untouched.
  for (const auto& [key, state] : states) doc_states[key] = state;
  json doc{{"numbers", std::move(doc_numbers)}, {"states", std::move(doc_states)}};
  if (!fresh.empty()) doc["fresh"] = fresh;
  return doc;
}

void merge_ratchets(const json& doc, std::map<std::string, std::string>& states,
                    std::set<std::string>& ready, std::map<std::string, std::uint64_t>& numbers) {
  if (!doc.is_object()) return;
  // The object check matters because items() on an array would yield its indices as session keys.
  if (const auto it = doc.find("states"); it != doc.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      states[key] = value.is_string() ? value.get<std::string>() : std::string{};
      ready.insert(key);
    }
  }
  if (const auto it = doc.find("numbers"); it != doc.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      std::uint64_t n = 0;
      // Parsed non-negative numbers are unsigned; the signed branch serves values built in code
      // from signed integers. So 7 loads as 7, while -1, 1.5 and "7" all load as 0.
      if (value.is_number_unsigned()) {
        n = value.get<std::uint64_t>();
      } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(value.get<std::int64_t>());
      }
      // Stored even when the value was unusable, so a counter already held under this key is
      // overwritten with 0.
      numbers[key] = n;
    }
  }
}

void merge_fresh(const json& doc, std::set<std::string>& fresh) {
  if (!doc.is_object()) return;
  const auto it = doc.find("fresh");
  if (it == doc.end() || !it->is_array()) return;
  for (const json& peer : *it) {
    if (peer.is_string()) fresh.insert(peer.get<std::string>());
  }
}

}  // namespace qn
