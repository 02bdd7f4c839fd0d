// Text for a batch file. The command interpreter reads a batch file in the
// console's code page, which in a console of its own is the system's OEM
// code page, not UTF-8: a folder name with "é" written as UTF-8 would name
// another folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qn {

// `utf8` in the encoding the interpreter reads batch files in: the OEM code
// page on Windows (absent when a character has no form there, rather than a
// look-alike that would name another file), UTF-8 unchanged elsewhere.
[[nodiscard]] std::optional<std::string> batch_text(std::string_view utf8);

}  // namespace qn
