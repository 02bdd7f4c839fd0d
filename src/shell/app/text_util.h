// Small text helpers of the shell: lower-casing command words and padding
// table columns by characters rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// Lower-cases every character that has a simple lower-case form; bytes that
// are not valid UTF-8 are kept as they are.
std::string to_lower_utf8(std::string_view text);

// `text` followed by blanks up to `width` characters; longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);

// The lines of a message: split at line feeds (a carriage return before one
// goes with it), so that a pasted multi-line message is shown as lines.
std::vector<std::string> message_lines(std::string_view text);

// The lines of `text`, each through the screen filter, joined so that the
// lines after the first start with `indent`.
std::string indented_text(std::string_view text, std::string_view indent);

}  // namespace qn
