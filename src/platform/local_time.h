// The local time zone's distance from UTC, for showing times the way the
// user's clock shows them.
#pragma once

#include <cstdint>

namespace qn {

// Minutes to add to UTC for local time at `unix_seconds` (daylight saving
// included); 0 when the system cannot say.
int utc_offset_minutes(std::int64_t unix_seconds);

}  // namespace qn
