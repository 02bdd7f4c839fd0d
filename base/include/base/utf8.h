// UTF-8 decoding, checking and cutting: the one codec the client and the relay
// use for text from the user, the data folder and the network.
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

// UTF-16 as UTF-8. File names on some systems are UTF-16 that need not be
// well-formed: an unpaired surrogate becomes U+FFFD instead of an error.
std::string utf16_to_utf8(std::u16string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The first `count` characters of `text`. Bytes that do not start a character
// are counted as one character each, so a cut never grows the text.
std::string utf8_prefix(std::string_view text, std::size_t count);

// At most the first `max_bytes` bytes of `text`; when the cut would fall inside
// a multi-byte character it moves back to that character's first byte.
std::string utf8_cut_bytes(std::string_view text, std::size_t max_bytes);

// Number of characters in UTF-8 text, counted by their lead bytes.
std::size_t utf8_length(std::string_view text);

constexpr bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace qn
