/*
 * Keeps two sets of user ids, blocked and requests, in the application state and in one JSON file.
 * Loading reads and parses before it takes the lock and only merges under it, while saving holds
 * the lock until the file is written.
 */
#include "shell/app/contact_rules.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/user_id.h"
#include "storage/chat_store.h"

namespace qn {

namespace {

using nlohmann::json;

// Adds to the set without clearing it, so ids already there stay and duplicates have no effect. A
// missing or non-array member changes nothing.
void merge_ids(const json& doc, const char* member, std::set<std::string>& into) {
  const auto it = doc.find(member);
  if (it == doc.end() || !it->is_array()) return;
  for (const json& id : *it) {
    // The type is tested first because get_ref throws on a value that is not a string.
    if (id.is_string() && is_user_id(id.get_ref<const std::string&>())) {
      into.insert(id.get<std::string>());
    }
  }
}

}  // namespace

std::string contact_rules_text(const AppState& s) {
  json doc = json::object();
  doc["blocked"] = s.blocked;
  doc["requests"] = s.requests;
  return doc.dump();
}

void merge_contact_rules(const json& doc, AppState& s) {
  if (!doc.is_object()) return;
  merge_ids(doc, "blocked", s.blocked);
  merge_ids(doc, "requests", s.requests);
}

void load_contact_rules(SharedApp& app) {
  const std::optional<json> doc = read_store(app.data, kContactRulesFile);
  if (!doc) return;
  std::lock_guard lock(app.mu);
  merge_contact_rules(*doc, app.state);
}

SaveResult save_contact_rules(SharedApp& app) {
  // Held across the small write, so that an older copy of the rules cannot
  // land after a newer one.
  std::lock_guard lock(app.mu);
  return report_save(write_store(app.data, kContactRulesFile, contact_rules_text(app.state)));
}

}  // namespace qn
