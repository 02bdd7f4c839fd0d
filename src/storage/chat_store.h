// chats.json, messages.json, seen.json and ratchets.json: save_all writes every
// store, load_stores reads them back at start.
#pragma once

#include <string>

#include "shell/app_state.h"
#include "storage/save_report.h"

namespace qn {

// Writes state.json, chats.json, messages.json, seen.json, ratchets.json, in
// this order, and stops at the first file that cannot be written: seen.json
// is then never ahead of messages.json, so an id recorded as processed on
// disk always has its message there too. The caller must not hold the lock.
[[nodiscard]] SaveResult save_all(SharedApp& app);
// A file that exists but cannot be read or parsed is kept aside (see
// damaged_files.h) instead of being overwritten by the next save.
void load_stores(SharedApp& app);

// True when `id` was new (and is now recorded). The empty id is always new and
// never recorded. Caller holds the lock.
bool mark_seen(SeenIds& seen, const std::string& id);

}  // namespace qn
