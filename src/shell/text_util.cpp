/*
 * Lower-cases UTF-8 text one code point at a time, and pads text by its utf8_length instead of its
 * byte count.
 */
#include "shell/text_util.h"

#include <locale.h>
#include <wctype.h>

#include "text/utf8.h"

namespace qn {
namespace {

// A UTF-8 locale object for case mapping, independent of the process locale.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    // Null when the system lacks this locale; to_lower_utf8 then changes only A to Z.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

std::string to_lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(text, i, cp);
    // A byte that does not decode is copied unchanged, and stepping one byte keeps the loop
    // moving.
    if (len == 0) {
      out += text[i];
      ++i;
      continue;
    }
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (loc != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    utf8_append(cp, out);
    i += len;
  }
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t len = utf8_length(text);
  // Text already at or over the width is returned whole, never cut.
  if (len < width) out.append(width - len, ' ');
  return out;
}

}  // namespace qn
