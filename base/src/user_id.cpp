/*
 * Derives a user id by cutting key text, and checks one strictly: upper-case hex passes user_id_of
 * unchanged but fails is_user_id.
 */
#include "base/user_id.h"

#include "base/utf8.h"

namespace qn {

std::string user_id_of(std::string_view public_key_hex) {
  return utf8_cut_bytes(public_key_hex, kUserIdLength);
}

bool is_user_id(std::string_view text) {
  if (text.size() != kUserIdLength) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace qn
