// The store files chats.json, messages.json, seen.json and ratchets.json, read
// and written as documents; what goes into them is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/messages_reader.h"
#include "storage/save_report.h"
#include "storage/store_types.h"

namespace qn {

class DataFolder;  // storage/data_folder.h

// Writes the store file `name` in the data folder; the caller reports a failure.
[[nodiscard]] SaveResult write_store(const DataFolder& folder, const char* name,
                                     std::string_view text);
[[nodiscard]] SaveResult write_store(const DataFolder& folder, const char* name,
                                     const std::vector<std::string_view>& pieces);

// The parsed store file `name`. Absent when there is none, or when it cannot
// be read or parsed: it is then kept aside (see damaged_files.h) instead of
// being overwritten by the next save.
std::optional<nlohmann::json> read_store(const DataFolder& folder, const char* name);
// messages.json as lists per chat, with the same rule for a damaged file.
std::optional<MessageLists> read_messages_store(const DataFolder& folder);

// True when `id` was new (and is now recorded). The empty id is always new and
// never recorded. Caller holds the lock.
bool mark_seen(SeenIds& seen, const std::string& id);

}  // namespace qn
