/*
 * Checks that utf8_cut_bytes keeps the longest run of whole characters that fits a byte limit.
 */
#include <gtest/gtest.h>

#include "text/utf8.h"

namespace qn {
namespace {

TEST(Utf8Cut, ByteCutNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::string e = "\xc3\xa9";          // é, 2 bytes
  const std::string euro = "\xe2\x82\xac";   // €, 3 bytes
  // Fourteen 'a' plus the 3-byte € make 17 bytes, one over 16, so the whole € goes; with a limit
  // of 2 nothing is left.
  const Case cases[] = {
      {"0123456789abcdef0123", 16, "0123456789abcdef"},
      {"short", 16, "short"},
      {std::string(15, 'a') + e, 16, std::string(15, 'a')},          // é would be split
      {std::string(14, 'a') + e + "b", 16, std::string(14, 'a') + e},  // é fits exactly
      {std::string(14, 'a') + euro, 16, std::string(14, 'a')},
      {euro, 2, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_cut_bytes(c.text, c.max), c.expected) << c.text;
}

}  // namespace
}  // namespace qn
