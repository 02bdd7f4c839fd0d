#include "shell/app/text_util.h"

#include "text/screen_text.h"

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
  if (len < width) out.append(width - len, ' ');
  return out;
}

std::vector<std::string> message_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) return lines;
    start = lf + 1;
  }
}

std::string indented_text(std::string_view text, std::string_view indent) {
  std::string out;
  bool first = true;
  for (const std::string& line : message_lines(text)) {
    if (!first) out += "\n" + std::string(indent);
    out += screen_safe(line);
    first = false;
  }
  return out;
}

}  // namespace qn
