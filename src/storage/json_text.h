// Reading and writing the JSON documents of the data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qn {

// The file parsed as JSON; absent when it is missing, unreadable, not UTF-8 or
// not valid JSON.
[[nodiscard]] std::optional<nlohmann::json> parse_json_file(const std::filesystem::path& file);

// Compact text with object members in byte order, UTF-8 written as is. Text
// that is not valid UTF-8 has its bad bytes replaced by U+FFFD instead of
// failing the whole save.
std::string dump_json(const nlohmann::json& value);

// `text` as a save stores it: unchanged when it is valid UTF-8, otherwise with
// its bad bytes replaced by U+FFFD exactly as dump_json replaces them.
std::string utf8_repaired(const std::string& text);

}  // namespace qn
