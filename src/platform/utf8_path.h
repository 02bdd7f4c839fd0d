// File names as the program's own text, UTF-8, whatever the system's narrow
// encoding: on Windows, std::filesystem::path reads and writes a std::string
// in the ANSI code page, which would garble any other character.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qn {

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace qn
