#include "storage/json_text.h"

#include "storage/atomic_file.h"
#include "base/utf8.h"

namespace qn {

std::optional<nlohmann::json> parse_json_file(const std::filesystem::path& file) {
  const std::optional<std::string> text = read_file(file);
  if (!text) return std::nullopt;
  // The parser rejects malformed UTF-8 inside strings, and any byte above 0x7F
  // outside a string is a syntax error, so this also checks the encoding.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string utf8_repaired(const std::string& text) {
  if (is_valid_utf8(text)) return text;
  // Through the writer and back, so the rule cannot drift from what is saved.
  return nlohmann::json::parse(dump_json(nlohmann::json(text))).get<std::string>();
}

}  // namespace qn
