// UTF-8 checks and trimming for text read from files the user may edit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

// Decodes the scalar value starting at text[pos] into `out` and returns its
// length in bytes, or 0 when the bytes there are not well-formed UTF-8.
std::size_t utf8_decode(std::string_view text, std::size_t pos, char32_t& out);

// Appends the UTF-8 form of the scalar value `cp`.
void utf8_append(char32_t cp, std::string& out);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space
// property (ASCII blanks and controls \t..\r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). `text` must be
// valid UTF-8.
std::string trim_unicode_space(std::string_view text);

}  // namespace qn
