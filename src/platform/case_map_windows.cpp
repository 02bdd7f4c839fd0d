#include "platform/case_map.h"

#include <windows.h>

namespace qn {

char32_t lower_code_point(char32_t cp) {
  // The system maps UTF-16 text, so a code point beyond the first plane goes
  // in as its surrogate pair; the mapping never changes the text's length.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  WCHAR units[2];
  DWORD count = 1;
  if (cp < 0x10000) {
    units[0] = static_cast<WCHAR>(cp);
  } else {
    const char32_t v = cp - 0x10000;
    units[0] = static_cast<WCHAR>(0xD800 + (v >> 10));
    units[1] = static_cast<WCHAR>(0xDC00 + (v & 0x3FF));
    count = 2;
  }
  if (CharLowerBuffW(units, count) != count) return cp;
  if (count == 1) return units[0] >= 0xD800 && units[0] <= 0xDFFF ? cp : units[0];
  if (units[0] < 0xD800 || units[0] > 0xDBFF || units[1] < 0xDC00 || units[1] > 0xDFFF) return cp;
  return 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
}

}  // namespace qn
