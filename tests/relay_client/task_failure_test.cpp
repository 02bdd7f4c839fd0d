#include "relay_client/task_failure.h"

#include <gtest/gtest.h>

namespace qn {
namespace {

// A failure's description may carry a peer's text: no control character of
// any kind reaches the terminal, and nothing else is changed.
TEST(TaskFailure, ControlCharactersAreShownAsQuestionMarks) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"esc \x1b[31m red", "esc ?[31m red"},
      {"nl\nand del\x7f", "nl?and del?"},
      {"c1 \xc2\x85 and \xc2\x9b csi", "c1 ? and ? csi"},
      {"not c1: \xc2\xa0 \xc3\xa9", "not c1: \xc2\xa0 \xc3\xa9"},
      {"cut lead \xc2", "cut lead \xc2"},
      {"bad \xc2\x1b", "bad \xc2?"},
      {"overlong \xc1\x81", "overlong \xc1\x81"},
  };
  for (const auto& [what, shown] : cases) {
    ::testing::internal::CaptureStderr();
    report_task_failure("[x] ", what);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[x] " + shown + "\n") << what;
  }
}

}  // namespace
}  // namespace qn
