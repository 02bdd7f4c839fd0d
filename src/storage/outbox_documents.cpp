/*
 * Maps outbox records to a JSON array and back, with one table translating delivery states in both
 * directions. Optional members are written only when they hold something, and the reader's
 * defaults restore the same record when they are absent. Reading checks the required members
 * first, then the optional ones, and finally adjusts a state that the loaded data cannot support.
 */
#include "storage/outbox_documents.h"

#include <array>
#include <string_view>
#include <utility>

namespace qn {
namespace {

using nlohmann::json;

// A new Delivery value needs a row here: without one it is written as "unsent" by the fallback in
// delivery_name, and its name is not recognised on reading.
constexpr std::array<std::pair<Delivery, std::string_view>, 5> kNames{{
    {Delivery::Unsent, "unsent"},
    {Delivery::Refused, "refused"},
    {Delivery::Waiting, "waiting"},
    {Delivery::Delivered, "delivered"},
    {Delivery::Resent, "resent"},
}};

std::optional<Delivery> state_named(const std::string& text) {
  for (const auto& [s, name] : kNames)
    if (name == text) return s;
  return std::nullopt;
}

// Returns a pointer into `entry` to avoid a copy; it is valid only while that JSON value lives
// unchanged.
const std::string* string_member(const json& entry, const char* name) {
  const auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string_view delivery_name(Delivery state) {
  for (const auto& [s, name] : kNames)
    if (s == state) return name;
  return "unsent";
}

json outbox_to_json(const std::vector<OutboxRecord>& records) {
  json list = json::array();
  for (const OutboxRecord& r : records) {
    json entry{{"id", r.id},
               {"chat", r.chat},
               {"state", delivery_name(r.state)},
               {"since", r.since_ms}};
    if (!r.reason.empty()) entry["reason"] = r.reason;
    if (r.envelope) entry["envelope"] = *r.envelope;
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<OutboxRecord> outbox_from_json(const json& doc) {
  std::vector<OutboxRecord> records;
  if (!doc.is_array()) return records;
  for (const json& entry : doc) {
    if (!entry.is_object()) continue;
    const std::string* id = string_member(entry, "id");
    const std::string* chat = string_member(entry, "chat");
    const std::string* state_text = string_member(entry, "state");
    // An empty id is rejected, while an empty chat key is accepted as long as it is a string.
    if (id == nullptr || id->empty() || chat == nullptr || state_text == nullptr) continue;
    const std::optional<Delivery> state = state_named(*state_text);
    // An unknown state name drops the record instead of guessing a state for it.
    if (!state) continue;
    OutboxRecord r{*id, *chat, *state, {}, std::nullopt, 0};
    if (const std::string* reason = string_member(entry, "reason")) r.reason = *reason;
    if (const auto it = entry.find("since"); it != entry.end() && it->is_number_integer())
      r.since_ms = it->get<std::int64_t>();
    // An envelope that is not an object counts as absent, which matters for the check below.
    if (const auto it = entry.find("envelope"); it != entry.end() && it->is_object())
      r.envelope = *it;
    // Without its envelope an unsent message can never go out: it is shown
    // as not sent rather than waiting for ever.
    if (r.state == Delivery::Unsent && !r.envelope) {
      // Runs after the envelope has been read, and replaces any reason stored with the record.
      // Only the loaded copy changes; the document stays as it was.
      r.state = Delivery::Refused;
      r.reason = "its sealed copy was lost";
    }
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace qn
