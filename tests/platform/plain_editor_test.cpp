// The editor used when standard input is a pipe or a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/plain_editor.h"

namespace qn {
namespace {

using Status = LineEditor::ReadStatus;

// Standard input as a pipe holding `input`, standard output in memory.
class PlainEditorTest : public ::testing::Test {
 protected:
  // Fills the pipe and closes its write end before the editor exists, so a read after the last
  // line meets end of input instead of waiting. Nothing drains the pipe meanwhile, so the input
  // must fit its buffer or the write would block.
  void feed(const std::string& input) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    in_ = ::fdopen(fds[0], "r");
    ASSERT_NE(in_, nullptr);
    out_ = ::open_memstream(&out_buf_, &out_len_);
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    // Comes after fclose, which may still update the stream's buffer; that buffer is malloc'd and
    // belongs to the caller.
    std::free(out_buf_);
  }
  std::string output() {
    // The buffer pointer and length are only brought up to date by a flush or close.
    std::fflush(out_);
    return std::string(out_buf_, out_len_);
  }

  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  char* out_buf_ = nullptr;
  std::size_t out_len_ = 0;
};

TEST_F(PlainEditorTest, ReadsLinesWritingThePromptEachTime) {
  using namespace std::string_literals;
  // The s suffix keeps the text beyond the embedded NUL, which a char pointer would cut off.
  feed("first\n  spaced  \n\nПривет 📩\nnul\0inside\nlast without line feed"s);
  PlainEditor ed(in_, out_);

  const std::string expected[] = {"first",    "  spaced  ",        "", "Привет 📩",
                                  "nul\0inside"s, "last without line feed"};
  std::string prompts;
  for (const std::string& want : expected) {
    auto r = ed.read_line("me> ");
    prompts += "me> ";
    ASSERT_EQ(r.status, Status::Line) << want;
    EXPECT_EQ(r.line, want);
    EXPECT_EQ(output(), prompts);
  }
  // The prompt is written even when no line follows, and end of input repeats.
  EXPECT_EQ(ed.read_line("Type 'yes' to confirm: ").status, Status::EndOfInput);
  EXPECT_EQ(ed.read_line("me> ").status, Status::EndOfInput);
  EXPECT_EQ(output(), prompts + "Type 'yes' to confirm: me> ");
}

TEST_F(PlainEditorTest, PrinterWritesToTheSameOutput) {
  feed("x\n");
  PlainEditor ed(in_, out_);
  std::string error;
  auto printer = ed.create_external_printer(error);
  ASSERT_NE(printer, nullptr);
  ASSERT_EQ(ed.read_line("p> ").status, Status::Line);
  printer->print("📩 bob: hi\n");
  EXPECT_EQ(output(), "p> 📩 bob: hi\n");
}

TEST(PlainEditor, UnreadableInputIsAnError) {
  // Opened for writing only, so reading fails outright instead of reporting end of file.
  std::FILE* in = std::fopen("/dev/null", "w");
  ASSERT_NE(in, nullptr);
  std::FILE* out = std::fopen("/dev/null", "w");
  ASSERT_NE(out, nullptr);
  PlainEditor ed(in, out);
  auto r = ed.read_line("p> ");
  EXPECT_EQ(r.status, Status::Error);
  EXPECT_FALSE(r.error.empty());
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
}  // namespace qn
