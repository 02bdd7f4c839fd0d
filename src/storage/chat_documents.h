// The JSON forms of the chat list, the message history and the processed-id
// list, and how a document read from disk is merged into the stores.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/store_types.h"

namespace qn {

nlohmann::json chats_to_json(const std::map<std::string, ChatEntry>& chats);
nlohmann::json message_to_json(const StoredMessage& message);
nlohmann::json seen_to_json(const SeenIds& seen);

// Each merge adds or replaces the entries the document holds and keeps the
// others. Malformed fields are repaired (chats) or the element dropped
// (messages); a document of the wrong shape adds nothing.
void merge_chats(const nlohmann::json& doc, std::map<std::string, ChatEntry>& chats);
void merge_messages(const nlohmann::json& doc,
                    std::map<std::string, std::vector<StoredMessage>>& messages);
// Every element must be a string, or the whole document is ignored.
void merge_seen(const nlohmann::json& doc, SeenIds& seen);

}  // namespace qn
