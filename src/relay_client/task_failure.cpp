#include "relay_client/task_failure.h"

#include "platform/console.h"

namespace qn {
namespace {

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080..U+009F, encoded as C2 80..C2 9F.
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80;
    if (c1) {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(c < 0x20 || c == 0x7F ? '?' : text[i]);
    }
  }
  return out;
}

}  // namespace

void report_task_failure(const std::string& prefix, const std::string& what) {
  const std::string line = prefix + printable(what) + "\n";
  console_err(line);
}

}  // namespace qn
