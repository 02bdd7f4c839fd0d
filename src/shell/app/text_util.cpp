/*
 * Lower-cases and pads UTF-8 text by walking or counting its characters instead of its bytes.
 */
#include "shell/app/text_util.h"

#include "platform/case_map.h"
#include "base/utf8.h"

namespace qn {

std::string to_lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(text, i, cp);
    // Length 0 means no character could be decoded here; copying one byte and stepping past it
    // keeps the loop moving.
    if (len == 0) {
      out += text[i];
      ++i;
      continue;
    }
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else {
      cp = lower_code_point(cp);
    }
    utf8_append(cp, out);
    i += len;
  }
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t len = utf8_length(text);
  // Counted in characters: "é" takes two bytes but fills one column.
  if (len < width) out.append(width - len, ' ');
  return out;
}

}  // namespace qn
