/*
 * Turns the result of locking the data folder into either a lock moved out to the caller or the
 * end of the process, so callers need no failure path.
 */
#include "shell/front/folder_claim.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "platform/utf8_path.h"
#include "shell/app/console_lines.h"
#include "shell/app/json_events.h"
#include "text/screen_text.h"

namespace qn {

namespace {

[[noreturn]] void refuse(const std::string& line, bool json_mode) {
  print_err(line);
  if (json_mode) write_json_line(rpc_notification("error", {{"message", line}}));
  // _Exit flushes no stdio buffers and runs no destructors or atexit handlers, so without these
  // flushes a buffered message could be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

FolderLock claim_data_folder(const AppHandle& app, bool json_mode) {
  const std::filesystem::path folder = app->data.path();
  const std::string shown = screen_safe(path_utf8(folder));
  FolderLockResult result = lock_folder(app->data.file(kFolderLockName));
  if (auto* held = std::get_if<FolderLock>(&result)) return std::move(*held);
  if (const auto* in_use = std::get_if<FolderInUse>(&result)) {
    // Holder "4711" gives "process 4711"; an empty one gives "another process".
    const std::string who =
        in_use->holder.empty() ? "another process" : "process " + in_use->holder;
    refuse("[!] The data folder " + shown + " is in use by another quillnest-cli (" + who +
               "). Only one may run on a folder at a time; close the other one first.\n",
           json_mode);
  }
  // Only FolderLockFailed is left here, and refuse never returns, so no return follows.
  refuse("[!] Cannot lock the data folder " + shown + ": " +
             screen_safe(std::get<FolderLockFailed>(result).error) + "\n",
         json_mode);
}

}  // namespace qn
