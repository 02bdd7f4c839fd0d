/*
 * Finishes an update by handing control to the prepared release, through the swap script on
 * Windows and by an in-place swap and process replacement elsewhere.
 */
#include "update/launch_update.h"

#include <cstdlib>

#include "platform/self_exec.h"
#include "platform/utf8_path.h"
#include "update/update_locations.h"

#ifndef _WIN32
#include "update/swap_executable.h"
#include "update/update_log.h"
#endif

namespace qn {

std::string launch_update_script(const std::function<void()>& quiesce) {
  std::string error;
  const auto where = find_update_locations(error);
  if (!where) return error;
#ifdef _WIN32
  (void)start_detached("cmd", {"/c", path_utf8(where->script())});
  // _Exit runs no destructors or exit handlers and need not flush streams, so quiesce must come
  // first.
  quiesce();
  std::_Exit(0);
#else
  UpdateLog log(where->log());
  SwapPaths paths{where->executable, where->new_executable(), where->update_dir()};
  if (auto failed = swap_executable(paths, log)) return *failed;
  // Logged before the handover because a successful replace_process does not return.
  log.line("Launching updated CLI...");
  log.line("Done");
  quiesce();
  const std::string why = replace_process(where->executable);
  log.line("FATAL: could not start the updated CLI: " + why);
  return "cannot start " + where->executable.string() + ": " + why;
#endif
}

}  // namespace qn
