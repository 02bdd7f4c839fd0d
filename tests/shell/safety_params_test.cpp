#include <gtest/gtest.h>

#include "shell/commands/safety_params.h"

namespace qn {
namespace {

const std::string kAlice = "4a5ab83f81d9d9b210b6d1794e574ca48785bad701481964e549c823d7fc7d62";
const std::string kBob = "9e834f1047d0a3b3b87a0547f28c4ce5b52d8458f77dbb160e3a17e1d4033213";

// The client hands its build settings to the library's computation; with the
// default settings it shows the numbers every other default client shows.
TEST(SafetyNumber, BuiltInParametersMatchOtherClients) {
  const crypto::SafetyNumberParams& p = builtin_safety_params();
  const std::array<std::uint8_t, 16> default_key = {0x51, 0x75, 0x69, 0x6c, 0x6c, 0x4e, 0x65, 0x73,
                                                    0x74, 0x2d, 0x53, 0x4e, 0x2d, 0x6b, 0x65, 0x79};
  if (p.key != default_key || p.repetitions != 64 || p.shift1 != 21 || p.shift2 != 42)
    GTEST_SKIP() << "built with non-default safety-number settings";
  EXPECT_EQ(crypto::safety_number(kAlice, kBob, p), "77102 68868 28584 10561 13753 89833");
}

}  // namespace
}  // namespace qn
