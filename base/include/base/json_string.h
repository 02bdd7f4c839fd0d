// Writing a JSON string by hand, where building a document tree per value would
// cost more than the value itself (a history of messages, a relayed envelope).
#pragma once

#include <string>
#include <string_view>

namespace qn {

// Appends `text`, which must be valid UTF-8, as a quoted JSON string: quotation
// mark, backslash and control characters escaped (the short forms where JSON
// has them, \u00xx in lower case otherwise), every other byte as it is. This is
// byte for byte what the JSON library writes for the same text without ASCII
// escaping, so files and frames keep their form whichever writer made them.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qn
