/*
 * Tests the hex encoder, the strict decoder and the lenient one. Recorded vectors fix the results
 * and the error texts, and handwritten cases cover which error wins, how positions are counted and
 * what the lenient decoder drops.
 */
#include "test_support.h"

namespace qn::crypto::test {
namespace {

TEST(Hex, DecodesTheVectorCases) {
  for (const auto& c : vectors()["hex"]["decode_ok"]) {
    auto r = hex_decode(c["in"].get<std::string>());
    ASSERT_TRUE(r) << c["in"];
    // Compares by encoding again, so a failure here can also come from hex_encode.
    EXPECT_EQ(hex_encode(r.value()), c["bytes"].get<std::string>()) << c["in"];
  }
}

TEST(Hex, RejectsTheVectorCasesWithTheirTexts) {
  for (const auto& c : vectors()["hex"]["decode_error"]) {
    auto r = hex_decode(c["in"].get<std::string>());
    ASSERT_FALSE(r) << c["in"];
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::HexDecode);
    EXPECT_EQ(r.error().display(), c["error"]["display"].get<std::string>());
  }
}

TEST(Hex, OddLengthIsReportedBeforeAnyBadCharacter) {
  // This text has both faults, three digits and a "z", so it shows which check comes first.
  auto r = hex_decode("zz0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Odd number of digits");
}

TEST(Hex, ReportsANonAsciiCharacterWholeWithItsBytePosition) {
  // Four bytes, so the length check passes. Positions count bytes from zero, and the two-byte
  // character starts at 2.
  auto r = hex_decode("00\xc3\xa9");  // "00é"
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid character '\xc3\xa9' at position 2");
}

TEST(Hex, EncodesEveryByteAsTwoLowercaseDigits) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string text = hex_encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // The last eight bytes start at byte 248, which is character 496.
  EXPECT_EQ(text.substr(496), "f8f9fafbfcfdfeff");
  // Also catches uppercase digits, which the two samples above would miss in the middle of the
  // text.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(unhex(text), all);
  for (const auto& c : vectors()["hex"]["encode"])
    EXPECT_EQ(hex_encode(unhex(c["bytes"].get<std::string>())), c["hex"].get<std::string>());
}

TEST(Hex, LenientDecoderSkipsBadPairsAndReadsAnOddTailAlone) {
  struct Case {
    std::string in;
    Bytes out;
  } cases[] = {
      {"", {}},
      {"00ff", {0x00, 0xff}},
      {"AbCd", {0xab, 0xcd}},
      {"zz0a", {0x0a}},       // a bad pair is dropped, the rest goes on
      {"0z0a", {0x0a}},       // one bad digit spoils its whole pair
      {"0a1", {0x0a, 0x01}},  // odd last character read alone
      {"0az", {0x0a}},        // ... and dropped when it is no digit
      {"f", {0x0f}},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode_lenient(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qn::crypto::test
