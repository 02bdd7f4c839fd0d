#include "platform/case_map.h"

#include <locale.h>
#include <wctype.h>

namespace qn {
namespace {

// A UTF-8 locale object for case mapping, independent of the process locale.
locale_t utf8_locale() {
  static const locale_t loc =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

char32_t lower_code_point(char32_t cp) {
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace qn
