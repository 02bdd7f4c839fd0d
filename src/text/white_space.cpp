#include "text/white_space.h"

#include "base/utf8.h"

namespace qn {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim_whitespace(std::string_view text) {
  // Find the first and one-past-last byte of non-space characters in one pass
  // forward, so the trailing side needs no backward UTF-8 decoding.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  char32_t cp = 0;
  while (pos < text.size()) {
    std::size_t len = utf8_decode(text, pos, cp);
    const bool space = len != 0 && is_white_space(cp);
    if (len == 0) len = 1;  // a stray byte is kept as text
    if (!space) {
      if (begin == text.size()) begin = pos;
      end = pos + len;
    }
    pos += len;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

}  // namespace qn
