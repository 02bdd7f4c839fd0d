#include <gtest/gtest.h>

#include "base/user_id.h"

namespace qn {
namespace {

TEST(UserId, IsTheKeysFirstSixteenCharacters) {
  const std::string key = "0123456789abcdef" + std::string(48, 'e');
  EXPECT_EQ(user_id_of(key), "0123456789abcdef");
  EXPECT_TRUE(is_user_id(user_id_of(key)));
  EXPECT_EQ(user_id_of("abc"), "abc");  // a typed prefix shorter than an id stays whole
  EXPECT_EQ(user_id_of(""), "");
}

TEST(UserId, TextFromOutsideIsNeverCutInsideACharacter) {
  // "a" and "é" (two bytes) repeated: byte 16 falls inside an "é".
  std::string text = "a";
  for (int i = 0; i < 20; ++i) text += "\xc3\xa9";
  const std::string id = user_id_of(text);
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(id, text.substr(0, 15));
  EXPECT_FALSE(is_user_id(id));
}

TEST(UserId, OnlySixteenLowercaseHexDigitsAreAnId) {
  const std::pair<const char*, bool> cases[] = {
      {"0123456789abcdef", true},   {"0123456789ABCDEF", false}, {"0123456789abcde", false},
      {"0123456789abcdef0", false}, {"0123456789abcdeg", false}, {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_user_id(text), expected) << text;
}

}  // namespace
}  // namespace qn
