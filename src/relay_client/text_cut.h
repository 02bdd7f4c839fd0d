// UTF-8 checks for text that arrives from the network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool utf8_is_valid(std::string_view text);

// The first `count` characters of `text`. Bytes that do not start a character
// are counted as one character each, so a cut never grows the text.
std::string utf8_prefix(std::string_view text, std::size_t count);

}  // namespace qn
