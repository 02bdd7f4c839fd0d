// Small text helpers of the shell: lower-casing command words and padding
// table columns by characters rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

// Lower-cases every character that has a simple lower-case form; bytes that
// are not valid UTF-8 are kept as they are.
std::string to_lower_utf8(std::string_view text);

// `text` followed by blanks up to `width` characters; longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace qn
