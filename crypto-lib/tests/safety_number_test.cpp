#include <regex>

#include "test_support.h"

namespace qn::crypto::test {
namespace {

const std::string kAlice = "4a5ab83f81d9d9b210b6d1794e574ca48785bad701481964e549c823d7fc7d62";
const std::string kBob = "9e834f1047d0a3b3b87a0547f28c4ce5b52d8458f77dbb160e3a17e1d4033213";

SafetyNumberParams params(unsigned r, unsigned d1, unsigned d2) {
  SafetyNumberParams p;
  for (std::size_t i = 0; i < p.key.size(); ++i) p.key[i] = static_cast<std::uint8_t>(i);
  p.repetitions = r;
  p.shift1 = d1;
  p.shift2 = d2;
  return p;
}

// The values the client is built with unless told otherwise: the key is the
// ASCII text "QuillNest-SN-key".
SafetyNumberParams default_params() {
  SafetyNumberParams p;
  p.key = {0x51, 0x75, 0x69, 0x6c, 0x6c, 0x4e, 0x65, 0x73,
           0x74, 0x2d, 0x53, 0x4e, 0x2d, 0x6b, 0x65, 0x79};
  p.repetitions = 64;
  p.shift1 = 21;
  p.shift2 = 42;
  return p;
}

// Expected numbers come from a separate SipHash-1-3 implementation (checked
// against the published SipHash-2-4 vector with the round counts set to 2, 4).
TEST(SafetyNumber, MatchesAReferenceComputation) {
  struct Case {
    std::string a, b;
    SafetyNumberParams p;
    std::string expected;
  };
  const Case cases[] = {
      {kAlice, kBob, params(3, 13, 37), "58735 29059 70413 77291 00614 33622"},
      {"", "", params(1, 1, 2), "30935 15467 01919 00959 07733 50479"},
      // Bytes above 0x7f order after ASCII: "z" < "é".
      {"z", "\xc3\xa9", params(3, 13, 37), "89864 10032 17054 51747 45695 38019"},
      // A prefix orders first.
      {"abc", "ab", params(5, 8, 40), "46579 07603 43995 97437 23373 45633"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(safety_number(c.a, c.b, c.p), c.expected);
  }
}

// The worked example of the README.
TEST(SafetyNumber, DefaultParametersGiveTheDocumentedExample) {
  EXPECT_EQ(safety_number(kAlice, kBob, default_params()), "77102 68868 28584 10561 13753 89833");
}

TEST(SafetyNumber, SymmetricAndSensitiveToEveryCharacter) {
  const SafetyNumberParams p = default_params();
  const std::string sn = safety_number(kAlice, kBob, p);
  EXPECT_TRUE(std::regex_match(sn, std::regex(R"(\d{5}( \d{5}){5})"))) << sn;
  EXPECT_EQ(safety_number(kBob, kAlice, p), sn);

  for (std::size_t pos : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
    std::string changed = kBob;
    changed[pos] = changed[pos] == '0' ? '1' : '0';
    EXPECT_NE(safety_number(kAlice, changed, p), sn) << "position " << pos;
    EXPECT_NE(safety_number(changed, kAlice, p), sn) << "position " << pos;
  }
}

TEST(SafetyNumber, RejectsShiftsOutsideAWord) {
  EXPECT_THROW(safety_number("a", "b", params(1, 3, 64)), std::invalid_argument);
}

}  // namespace
}  // namespace qn::crypto::test
