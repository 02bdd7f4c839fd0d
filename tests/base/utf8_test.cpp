#include <gtest/gtest.h>

#include "base/utf8.h"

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

TEST(Utf16ToUtf8, PairsJoinAndUnpairedHalvesBecomeReplacements) {
  struct Case {
    std::u16string text;
    std::string expected;
  };
  const Case cases[] = {
      {u"plain", "plain"},
      {u"Привет", "Привет"},
      {u"a\U0001F4E9b", "a\xF0\x9F\x93\xA9" "b"},  // a surrogate pair
      {std::u16string{u'a', 0xD83D, u'b'}, "a\uFFFDb"},   // a high half alone
      {std::u16string{u'a', 0xDCE9}, "a\uFFFD"},          // a low half alone
      {std::u16string{0xD83D}, "\uFFFD"},                 // a high half at the end
      {std::u16string{0xDCE9, 0xD83D}, "\uFFFD\uFFFD"},   // the halves the wrong way round
      {std::u16string{0xD83D, 0xD83D, 0xDCE9}, "\uFFFD\xF0\x9F\x93\xA9"},
  };
  for (const Case& c : cases) {
    const std::string out = utf16_to_utf8(c.text);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

}  // namespace
}  // namespace qn
