#include "text/screen_text.h"

#include "base/utf8.h"

namespace qn {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kDelPicture = "\xE2\x90\xA1";   // U+2421

bool printable_ascii(char c) { return c >= 0x20 && c < 0x7F; }

// A terminal may reorder what follows these, so a name could pose as another.
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string screen_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (printable_ascii(c)) {
      out += c;
      ++pos;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_decode(text, pos, cp);
    if (len == 0) {
      // A stray byte: a terminal reading it as a C1 control must not see it.
      out += kReplacement;
      ++pos;
      continue;
    }
    if (cp < 0x20) {
      // U+2400 + cp: the control pictures follow the C0 order.
      out += "\xE2\x90";
      out += static_cast<char>(0x80 + cp);
    } else if (cp == 0x7F) {
      out += kDelPicture;
    } else if ((cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp)) {
      out += kReplacement;
    } else {
      out.append(text, pos, len);
    }
    pos += len;
  }
  return out;
}

std::string screen_safe_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (start > 0) {
      out += '\n';
      out += kContinuation;
    }
    out += screen_safe(line);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

}  // namespace qn
