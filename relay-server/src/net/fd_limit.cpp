/*
 * Raises the process's soft descriptor limit to the hard one, then compares the result with the
 * connections asked for. A shortfall is only logged, and startup goes on.
 */
#include "net/fd_limit.h"

#include <sys/resource.h>

#include <string>

#include "common/log.h"

namespace qn::relay {

OpenFilesLimit raise_open_files_limit() {
  rlimit limit{};
  // Both fields stay zero on failure, which prepare_open_files reads as unknown.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  OpenFilesLimit result{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= limit.rlim_max) return result;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  // If raising fails, now still equals before, so no raise is logged.
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) result.now = raised.rlim_cur;
  return result;
}

void prepare_open_files(std::size_t max_connections) {
  const OpenFilesLimit limit = raise_open_files_limit();
  if (limit.now == 0) return;  // unknown: nothing to compare with
  if (limit.now != limit.before) {
    log_line(LogLevel::Info, "open-files limit raised from " + std::to_string(limit.before) +
                                 " to " + std::to_string(limit.now));
  }
  // With a limit of 1024 and 1000 connections, 1000 + 64 exceeds 1024, so the warning names about
  // 960. The subtraction is guarded because it is unsigned.
  if (limit.now != RLIM_INFINITY && max_connections + kReservedDescriptors > limit.now) {
    log_line(LogLevel::Warn,
             "--max-connections " + std::to_string(max_connections) +
                 " does not fit under the open-files limit of " + std::to_string(limit.now) +
                 " (with " + std::to_string(kReservedDescriptors) +
                 " for the relay's own files): connections past about " +
                 std::to_string(limit.now > kReservedDescriptors
                                    ? limit.now - kReservedDescriptors
                                    : 0) +
                 " will wait for a free descriptor; raise the hard limit (ulimit -Hn) or "
                 "lower --max-connections");
  }
}

}  // namespace qn::relay
