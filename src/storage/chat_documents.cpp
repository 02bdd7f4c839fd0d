/*
 * Turns the chat map and the queue of seen ids into JSON and merges such documents back in place.
 * Ids are written in queue order and merged in the order the document lists them. They go in
 * through mark_seen, so the caller of merge_seen must hold the lock that function asks for.
 */
#include "storage/chat_documents.h"

#include <cstdint>

#include "base/json_member.h"
#include "storage/chat_store.h"
#include "storage/json_text.h"

namespace qn {
namespace {

using nlohmann::json;

// Only a whole, non-negative number counts; floats, negatives and text give 0.
std::uint32_t unread_from(const json& obj) {
  if (!obj.is_object()) return 0;
  const auto it = obj.find("unread");
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  // The parser stores 5 as unsigned, which the test above takes. A signed value was set from code
  // or is negative, so -3 falls through to 0.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return 0;
}

}  // namespace

json chats_to_json(const std::map<std::string, ChatEntry>& chats) {
  json doc = json::object();
  for (const auto& [key, chat] : chats) {
    doc[key] = json{{"last_msg", chat.last_msg},
                    {"name", chat.name},
                    {"peer_pk", chat.peer_pk},
                    {"unread", chat.unread}};
  }
  return doc;
}

json seen_to_json(const SeenIds& seen) {
  json doc = json::array();
  for (const std::string& id : seen.queue) doc.push_back(id);
  return doc;
}

void merge_chats(const json& doc, std::map<std::string, ChatEntry>& chats) {
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    // The whole entry is replaced: a document without a name empties the stored one. The values go
    // in by position, so their order must match ChatEntry.
    chats[key] = ChatEntry{json_text_member(value, "name").value_or(""),
                           json_text_member(value, "peer_pk").value_or(""),
                           json_text_member(value, "last_msg").value_or(""), unread_from(value)};
  }
}

void merge_seen(const json& doc, SeenIds& seen) {
  if (!doc.is_array()) return;
  for (const json& id : doc) {
    // Checked before anything is recorded, so ["a", 5] leaves seen untouched instead of half
    // merged.
    if (!id.is_string()) return;
  }
  for (const json& id : doc) mark_seen(seen, id.get_ref<const std::string&>());
}

}  // namespace qn
