// The outcome of a save of the data folder, and the one place a failed save is
// told to the user: a full disk must not pass unnoticed, but a line per
// message while it stays full would drown the conversation.
#pragma once

#include <functional>
#include <string>

#include "storage/atomic_file.h"

namespace qn {

struct [[nodiscard]] SaveResult {
  std::string file;        // the first file that could not be written; empty on success
  std::string reason;      // the system's words for why
  bool held_open = false;  // only because another program had that file open
  explicit operator bool() const noexcept { return file.empty(); }
};

// `written` as a SaveResult for the file named `file`.
SaveResult save_result(const std::string& file, const WriteResult& written);

// Runs `attempt` again while it fails only because another program holds a
// file open (a virus scanner or a backup, on Windows), for about a second at
// most. `attempt` takes and releases its own locks: nothing is held while
// this waits between tries.
SaveResult retry_while_held_open(const std::function<SaveResult()>& attempt);

// Passes `result` through. The first failure after a success (or since the
// start) prints "[!] Could not save {file}: {reason}" on standard error; the
// failures that follow stay quiet until a save succeeds again.
SaveResult report_save(SaveResult result);

}  // namespace qn
