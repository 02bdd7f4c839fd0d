// The release archive: one ZIP entry, the executable under the name the
// client looks for.
#pragma once

#include <string>

namespace qn::release {

// The ZIP archive's bytes with `program` stored (Deflate) as `entry_name`
// at its top level, marked executable. Empty with `error` set on failure.
std::string make_release_archive(const std::string& entry_name, const std::string& program,
                                 std::string& error);

}  // namespace qn::release
