// Lower-case mapping of one Unicode code point by the system's own tables,
// independent of the process locale (contact names compare case-blind).
#pragma once

namespace qn {

// The lower-case form of `cp`, or `cp` itself when it has none or the
// system's tables are unavailable.
char32_t lower_code_point(char32_t cp);

}  // namespace qn
