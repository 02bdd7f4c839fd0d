// The identity file "state.json" and the account wipe.
#pragma once

#include <string>

#include "shell/app_state.h"
#include "storage/save_report.h"

namespace qn {

// Unsaved: a new identity was made but state.json could not be written. It
// must not be registered: the next start would make and register another.
enum class IdentityOrigin { Loaded, Created, Unsaved };

IdentityOrigin load_or_create_identity(SharedApp& app);
[[nodiscard]] SaveResult save_identity(SharedApp& app);  // takes the lock itself
// save_identity without telling the user about a failure, for save_all,
// which reports once for all its files.
[[nodiscard]] SaveResult write_identity(SharedApp& app);
std::string random_display_name();
// Deletes the data files, the copies kept of damaged ones and the atomic
// writer's leftovers: after an account reset none of the old keys remain.
void wipe_data_files();

}  // namespace qn
