// The JSON forms of the chat list and the processed-id list, and how a
// document read from disk is merged into the stores. The message history has
// its own reader and writer (messages_reader.h, messages_writer.h).
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/store_types.h"

namespace qn {

nlohmann::json chats_to_json(const std::map<std::string, ChatEntry>& chats);
nlohmann::json seen_to_json(const SeenIds& seen);

// Each merge adds or replaces the entries the document holds and keeps the
// others; malformed fields are repaired. A document of the wrong shape adds
// nothing.
void merge_chats(const nlohmann::json& doc, std::map<std::string, ChatEntry>& chats);
// Every element must be a string, or the whole document is ignored.
void merge_seen(const nlohmann::json& doc, SeenIds& seen);

}  // namespace qn
