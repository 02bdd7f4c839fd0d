#include "relay_client/task_failure.h"

#include "base/utf8.h"
#include "platform/console.h"

namespace qn {
namespace {

// Control characters (C0, DEL and the C1 controls U+0080..U+009F) become '?';
// every other byte, well-formed or not, stays as it is.
std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(text, i, cp);
    if (len == 2 && cp >= 0x80 && cp <= 0x9F) {
      out.push_back('?');
      i += 2;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    out.push_back(c < 0x20 || c == 0x7F ? '?' : text[i]);
    ++i;
  }
  return out;
}

}  // namespace

void report_task_failure(const std::string& prefix, const std::string& what) {
  const std::string line = prefix + printable(what) + "\n";
  console_err(line);
}

}  // namespace qn
