#include "storage/json_text.h"

#include "storage/atomic_file.h"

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

}  // namespace qn
