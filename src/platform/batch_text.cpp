/*
 * Passes valid UTF-8 through unchanged and refuses anything else with nullopt.
 */
#include "platform/batch_text.h"

#include "base/utf8.h"

namespace qn {

std::optional<std::string> batch_text(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return std::nullopt;
  return std::string(utf8);
}

}  // namespace qn
