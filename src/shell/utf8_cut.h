// Cutting UTF-8 text without splitting a character.
#pragma once

#include <cstddef>
#include <string>

namespace qn {

// At most the first `max_bytes` bytes of `text`; when the cut would fall inside
// a multi-byte character it moves back to that character's first byte.
std::string utf8_cut_bytes(const std::string& text, std::size_t max_bytes);

}  // namespace qn
