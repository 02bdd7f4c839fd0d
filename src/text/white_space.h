// Trimming Unicode white space, so a line pasted from another program or an
// edited file is treated like a typed one.
#pragma once

#include <string>
#include <string_view>

namespace qn {

// The Unicode White_Space property (ASCII blanks and controls \t..\r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Removes leading and trailing white space characters. Bytes that are not
// UTF-8 are kept as text.
std::string trim_whitespace(std::string_view text);

}  // namespace qn
