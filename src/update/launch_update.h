// Handing over from the running program to the release install_update prepared.
#pragma once

#include <functional>
#include <string>

namespace qn {

// `quiesce` stops whatever runs beside the calling thread and flushes the
// output; it is called once, just before the process is left or replaced.
//
// Windows builds: starts "cmd /c" with the swap script (a failure to start
// it is ignored: the old program simply stays), calls `quiesce` and ends the
// process with status 0.
//
// Linux builds: swaps the executable in place (swap_executable.h), logging
// to the update log; calls `quiesce` and replaces the process with the new
// executable, with the same arguments and environment.
//
// Returns only on failure, with the error text: a failed swap has put the
// old executable back and `quiesce` has not been called; a failed start of
// the new executable comes after `quiesce`.
std::string launch_update_script(const std::function<void()>& quiesce);

}  // namespace qn
