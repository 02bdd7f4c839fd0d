/*
 * Converts the set-aside messages and the deleted-chat partners to JSON values and back. Reading
 * is lenient: a document of the wrong outer kind gives an empty result, and a damaged entry is
 * skipped or filled with defaults without failing the rest. The message loader appends through the
 * same function that enforces the size limit, so an oversized document is cut down while it is
 * being read.
 */
#include "storage/kept_apart.h"

#include <utility>

namespace qn {

using nlohmann::json;

namespace {

std::string string_member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

void add_unreadable(std::vector<UnreadableMessage>& list, UnreadableMessage message) {
  list.push_back(std::move(message));
  if (list.size() > kUnreadableKept) {
    // Cuts from the front because new entries go to the back: a list of 201 loses its first
    // element and keeps 200.
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kUnreadableKept));
  }
}

json unreadable_to_json(const std::vector<UnreadableMessage>& list) {
  json out = json::array();
  for (const UnreadableMessage& m : list) {
    out.push_back(json{{"claimed_sender", m.claimed_sender},
                       {"id", m.id},
                       {"text", m.text},
                       {"timestamp", m.timestamp}});
  }
  return out;
}

std::vector<UnreadableMessage> unreadable_from_json(const json& doc) {
  std::vector<UnreadableMessage> out;
  if (!doc.is_array()) return out;
  for (const json& entry : doc) {
    if (!entry.is_object()) continue;
    // A text member that is absent or not a string leaves its field empty, and the entry is still
    // kept.
    UnreadableMessage m;
    m.claimed_sender = string_member(entry, "claimed_sender");
    m.id = string_member(entry, "id");
    m.text = string_member(entry, "text");
    if (const auto it = entry.find("timestamp"); it != entry.end() && it->is_number_integer()) {
      m.timestamp = it->get<std::int64_t>();
    }
    add_unreadable(out, std::move(m));
  }
  return out;
}

json departed_to_json(const std::map<std::string, DepartedPartner>& departed) {
  json out = json::object();
  for (const auto& [id, partner] : departed) {
    out[id] = json{{"name", partner.name}, {"peer_pk", partner.peer_pk}};
  }
  return out;
}

std::map<std::string, DepartedPartner> departed_from_json(const json& doc) {
  std::map<std::string, DepartedPartner> out;
  // Needed before items(), which also walks arrays and would hand out the indices "0", "1" as ids.
  if (!doc.is_object()) return out;
  for (const auto& [id, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    const auto pk = entry.find("peer_pk");
    if (pk == entry.end() || !pk->is_string()) continue;
    std::string name = string_member(entry, "name");
    // An empty stored name falls back to the id as well, so a loaded partner has a blank name only
    // if its id is blank.
    out[id] = DepartedPartner{name.empty() ? id : std::move(name), pk->get<std::string>()};
  }
  return out;
}

}  // namespace qn
