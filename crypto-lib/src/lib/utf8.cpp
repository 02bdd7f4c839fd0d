/*
 * Checks bytes for strict UTF-8: the lead byte sets how many continuation bytes follow, and the
 * rebuilt code point must suit that length. Empty input is valid.
 */
#include "crypto_internal.h"

namespace qn::crypto::detail {

bool is_valid_utf8(const std::uint8_t* s, std::size_t len) {
  std::size_t i = 0;
  while (i < len) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    // C0 and C1 could only start overlong forms, so two-byte sequences need no minimum check
    // below.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the sequence's last index; E2 82 alone gives 2 >= 2 and is refused.
    if (i + n >= len) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace qn::crypto::detail
