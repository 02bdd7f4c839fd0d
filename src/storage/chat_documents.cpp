#include "storage/chat_documents.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "storage/chat_store.h"

namespace qn {
namespace {

using nlohmann::json;

std::string string_or_empty(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string{};
}

// Only a whole, non-negative number counts; floats, negatives and text give 0.
std::uint32_t unread_from(const json& obj) {
  if (!obj.is_object()) return 0;
  const auto it = obj.find("unread");
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return 0;
}

std::optional<std::int64_t> timestamp_from(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<StoredMessage> message_from(const json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto id = element.find("id");
  const auto text = element.find("text");
  const auto timestamp = element.find("timestamp");
  const auto outgoing = element.find("is_outgoing");
  if (id == element.end() || !id->is_string() || text == element.end() || !text->is_string() ||
      timestamp == element.end() || outgoing == element.end() || !outgoing->is_boolean()) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> ts = timestamp_from(*timestamp);
  if (!ts) return std::nullopt;
  return StoredMessage{id->get<std::string>(), text->get<std::string>(), *ts,
                       outgoing->get<bool>()};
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

json message_to_json(const StoredMessage& message) {
  return json{{"id", message.id},
              {"is_outgoing", message.is_outgoing},
              {"text", message.text},
              {"timestamp", message.timestamp}};
}

json seen_to_json(const SeenIds& seen) {
  json doc = json::array();
  for (const std::string& id : seen.queue) doc.push_back(id);
  return doc;
}

void merge_chats(const json& doc, std::map<std::string, ChatEntry>& chats) {
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    chats[key] = ChatEntry{string_or_empty(value, "name"), string_or_empty(value, "peer_pk"),
                           string_or_empty(value, "last_msg"), unread_from(value)};
  }
}

void merge_messages(const json& doc, std::map<std::string, std::vector<StoredMessage>>& messages) {
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    std::vector<StoredMessage> list;
    if (value.is_array()) {
      list.reserve(value.size());
      for (const json& element : value) {
        if (std::optional<StoredMessage> m = message_from(element)) list.push_back(std::move(*m));
      }
    }
    messages[key] = std::move(list);
  }
}

void merge_seen(const json& doc, SeenIds& seen) {
  if (!doc.is_array()) return;
  for (const json& id : doc) {
    if (!id.is_string()) return;
  }
  for (const json& id : doc) mark_seen(seen, id.get_ref<const std::string&>());
}

}  // namespace qn
