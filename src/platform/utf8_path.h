// File names as the program's own text, UTF-8, whatever the system's narrow
// encoding: on Windows, std::filesystem::path reads and writes a std::string
// in the ANSI code page, which would garble any other character.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace qn {

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// A Windows file name need not be well-formed UTF-16, and the library's own
// conversion throws on an unpaired surrogate: one such name in a folder the
// program lists would stop it at every start. It shows as U+FFFD instead.
inline std::string path_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& name = path.native();
  return utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size()));
#else
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
#endif
}

}  // namespace qn
