// Saving the application state to the data folder and loading it back: the
// identity (state.json) and the stores (chats, messages, seen ids, ratchets).
#pragma once

#include "shell/app/app_state.h"
#include "storage/save_report.h"

namespace qn {

// Writes state.json, chats.json, messages.json, seen.json, ratchets.json,
// outbox.json, in
// this order, and stops at the first file that cannot be written: seen.json
// is then never ahead of messages.json, so an id recorded as processed on
// disk always has its message there too. The caller must not hold the lock.
[[nodiscard]] SaveResult save_all(SharedApp& app);
// A file that exists but cannot be read or parsed is kept aside (see
// damaged_files.h) instead of being overwritten by the next save.
void load_stores(SharedApp& app);

// Unsaved: a new identity was made but state.json could not be written. It
// must not be registered: the next start would make and register another.
enum class IdentityOrigin { Loaded, Created, Unsaved };

IdentityOrigin load_or_create_identity(SharedApp& app);
[[nodiscard]] SaveResult save_identity(SharedApp& app);  // takes the lock itself
// save_identity without telling the user about a failure, for save_all,
// which reports once for all its files.
[[nodiscard]] SaveResult write_identity(SharedApp& app);

}  // namespace qn
