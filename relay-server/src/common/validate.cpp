/*
 * Accepts hex text only at the exact length and in lowercase, so "AB" fails.
 */
#include "common/validate.h"

namespace qn::relay {

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace qn::relay
