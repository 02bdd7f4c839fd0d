// The open-files limit: every connection is a descriptor, so a relay allowed
// more connections than it may open files runs out of descriptors first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::relay {

// Descriptors the relay needs besides its connections: the listening socket,
// the database and its journal, the log, database connections, pipes.
inline constexpr std::size_t kReservedDescriptors = 64;

struct OpenFilesLimit {
  std::uint64_t before = 0;  // the soft limit the relay was started with
  std::uint64_t now = 0;     // the soft limit in force
};

// Raises the soft limit to the hard limit (as far as the system allows).
OpenFilesLimit raise_open_files_limit();

// Raises the limit and logs what was done, and a warning when
// `max_connections` and the reserve do not fit under it.
void prepare_open_files(std::size_t max_connections);

}  // namespace qn::relay
