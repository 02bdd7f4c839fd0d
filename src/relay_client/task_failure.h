// Reporting a failure that ended a background task's step unexpectedly (an
// exception from a library, the system or a bug), so that the task can go on.
#pragma once

#include <string>

namespace qn {

// Writes "{prefix}{what}\n" to standard error in one write, with control
// characters (C0, DEL and C1) in `what` shown as "?": the description may
// carry anything, a peer's text or a file name included. Takes no lock, as
// the failure may have struck while the state was being changed.
void report_task_failure(const std::string& prefix, const std::string& what);

}  // namespace qn
