// What the client keeps about partners outside their chats: messages that
// named a partner but did not open ("unreadable.json"), and partners whose
// chat was deleted ("departed.json").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn {

// A message that did not open, with the sender it claims: the relay cannot
// vouch for that claim, so it is never filed under the partner's chat.
struct UnreadableMessage {
  std::string claimed_sender;  // the sender's key text as delivered
  std::string id;
  std::string text;            // the placeholder naming why it did not open
  std::int64_t timestamp = 0;  // the relay's, Unix milliseconds
  bool operator==(const UnreadableMessage&) const = default;
};

// Anyone can post such messages: only the newest are kept.
inline constexpr std::size_t kUnreadableKept = 200;

// A partner whose chat was deleted: their next message is from someone known,
// and brings the chat back under this name.
struct DepartedPartner {
  std::string name;
  std::string peer_pk;
  bool operator==(const DepartedPartner&) const = default;
};

// Appends `message`, dropping the oldest beyond kUnreadableKept.
void add_unreadable(std::vector<UnreadableMessage>& list, UnreadableMessage message);

// [{"claimed_sender","id","text","timestamp"}...], oldest first.
nlohmann::json unreadable_to_json(const std::vector<UnreadableMessage>& list);
// Entries that are not objects with string members are skipped; a missing or
// non-integer timestamp reads as 0. At most kUnreadableKept, the newest.
std::vector<UnreadableMessage> unreadable_from_json(const nlohmann::json& doc);

// {peer id: {"name","peer_pk"}}
nlohmann::json departed_to_json(const std::map<std::string, DepartedPartner>& departed);
// Entries without a string peer_pk are skipped; a missing name reads as the id.
std::map<std::string, DepartedPartner> departed_from_json(const nlohmann::json& doc);

}  // namespace qn
