// readline keeps global state, so only one terminal editor may exist at a time.
#include <gtest/gtest.h>

#include "platform/readline_editor.h"

namespace qn {
namespace {

TEST(ReadlineEditor, OneInstanceAtATime) {
  std::string error;
  auto first = ReadlineEditor::create(error);
  ASSERT_NE(first, nullptr) << error;

  auto second = ReadlineEditor::create(error);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(error, "the terminal line editor is already in use");

  first.reset();
  error.clear();
  auto third = ReadlineEditor::create(error);
  EXPECT_NE(third, nullptr) << error;
}

}  // namespace
}  // namespace qn
