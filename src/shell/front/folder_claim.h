// The first thing a run does with its data folder: claim it for the whole
// run, or, when another program holds it, say which and end before anything
// in it is read or written.
#pragma once

#include "platform/folder_lock.h"
#include "shell/app/app_state.h"

namespace qn {

// The name of the lock file in the data folder.
inline constexpr const char* kFolderLockName = "quillnest.lock";

// The held lock; ends the process with status 1 (the reason on standard
// error and, with --json, as an "error" notification) when the folder is in
// use or cannot be locked.
FolderLock claim_data_folder(const AppHandle& app, bool json_mode);

}  // namespace qn
