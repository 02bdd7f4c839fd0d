// chats.json, messages.json, seen.json and ratchets.json: save_all writes every
// store, load_stores reads them back at start.
#pragma once

#include <string>

#include "main/app_state.h"

namespace qn {

// Writes state.json, chats.json, messages.json, seen.json, ratchets.json.
// The caller must not hold the lock.
void save_all(SharedApp& app);
void load_stores(SharedApp& app);

// True when `id` was new (and is now recorded). The empty id is always new and
// never recorded. Caller holds the lock.
bool mark_seen(SeenIds& seen, const std::string& id);

}  // namespace qn
