/*
 * Trims, lower-cases, measures and pads UTF-8 text, keeping malformed bytes instead of failing on
 * them. Trimming and lower-casing step through the text with one strict decoder, which reports a
 * bad sequence as length 0. Measuring and padding do not decode; they count the bytes that start a
 * character. The one piece of shared state is a locale object, made on first use and then kept.
 */
#include "main/text_util.h"

#include <locale.h>
#include <wctype.h>

namespace qn {
namespace {

struct Decoded {
  char32_t cp = 0;
  std::size_t len = 0;  // 0: not a valid sequence at this position
};

Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // min is the smallest code point that needs this length, so the final check refuses overlong
  // forms: C0 AF gives 0x2F, below 0x80.
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {};
  // A sequence cut off by the end of the text is malformed; this must come before the loop reads
  // the bytes that follow.
  if (i + len > s.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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
    Decoded d = decode_at(text, begin);
    if (d.len == 0 || !is_space(d.cp)) break;
    begin += d.len;
  }
  // Walk forward remembering the end of the last non-space character, so the
  // trailing side needs no backward UTF-8 decoding.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    Decoded d = decode_at(text, i);
    std::size_t step = d.len == 0 ? 1 : d.len;
    // A malformed byte counts as text and moves end, so it is never trimmed. For "a b " end goes
    // 1, 1, 3, 3. Text that is all space leaves begin and end at its size, giving an empty result.
    if (d.len == 0 || !is_space(d.cp)) end = i + step;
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
    Decoded d = decode_at(text, i);
    if (d.len == 0) {
      out += text[i];
      ++i;
      continue;
    }
    char32_t cp = d.cp;
    // ASCII is mapped by hand, so it works even if the locale could not be made; other characters
    // then stay as they are.
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (loc != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    encode(cp, out);
    // Advance by the length read, since the lower-case form may take a different number of bytes.
    i += d.len;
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
  // The test also keeps the unsigned subtraction from wrapping; longer text is returned uncut.
  if (len < width) out.append(width - len, ' ');
  return out;
}

}  // namespace qn
