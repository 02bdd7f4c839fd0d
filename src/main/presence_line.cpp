#include "main/presence_line.h"

namespace qn {

using nlohmann::json;

std::string presence_line(const std::string& id, const std::optional<json>& answer) {
  const json* entry = nullptr;
  if (answer && answer->is_object()) {
    auto it = answer->find(id);
    if (it != answer->end()) entry = &*it;
  }
  if (!entry) return "No presence info for " + id + " (never connected, or relay unreachable).\n";

  auto text_or_unknown = [&](const char* key) -> std::string {
    if (!entry->is_object()) return "unknown";
    auto it = entry->find(key);
    return it != entry->end() && it->is_string() ? it->get<std::string>() : "unknown";
  };
  bool online = false;
  if (entry->is_object()) {
    auto it = entry->find("online");
    online = it != entry->end() && it->is_boolean() && it->get<bool>();
  }
  return id + ": " + (online ? "online" : "offline") + " (" + text_or_unknown("platform") + " v" +
         text_or_unknown("version") + ")\n";
}

}  // namespace qn
