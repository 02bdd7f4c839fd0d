/*
 * Backs a cut up over continuation bytes: "é" (two bytes) limited to one byte gives an empty
 * string.
 */
#include "shell/utf8_cut.h"

namespace qn {

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string utf8_cut_bytes(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

}  // namespace qn
