#include "shell/text_util.h"

#include <locale.h>
#include <wctype.h>

#include "storage/utf8_text.h"

namespace qn {
namespace {

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// A UTF-8 locale object for case mapping, independent of the process locale.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

std::string trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(text, begin, cp);
    if (len == 0 || !is_space(cp)) break;
    begin += len;
  }
  // Walk forward remembering the end of the last non-space character, so the
  // trailing side needs no backward UTF-8 decoding.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(text, i, cp);
    const std::size_t step = len == 0 ? 1 : len;
    if (len == 0 || !is_space(cp)) end = i + step;
    i += step;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string to_lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(text, i, cp);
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

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t len = utf8_length(text);
  if (len < width) out.append(width - len, ' ');
  return out;
}

}  // namespace qn
