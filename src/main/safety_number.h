// The safety number two users compare to detect a man in the middle.
#pragma once

#include <string>

namespace qn {

// Six groups of five digits separated by single blanks; the same for (a, b)
// and (b, a).
std::string safety_number(const std::string& a, const std::string& b);

}  // namespace qn
