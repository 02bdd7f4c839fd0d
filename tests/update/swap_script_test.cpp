// The batch script that swaps the executable on Windows: its text is compared
// with a golden file on every system, and paths it could not carry are refused.
#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"
#include "update/swap_script.h"

namespace qn {
namespace {

TEST(SwapScript, MatchesTheGoldenFileByteForByte) {
  // The executable has another name than quillnest-cli.exe: the script
  // replaces the running path and still keeps the old copy under the fixed name.
  const SwapScriptPaths paths{R"(C:\Users\Ann Lee\AppData\Local\Temp\quillnest_cli_update.log)",
                              R"(C:\Program Files\QuillNest (x86)\qn.exe)",
                              R"(C:\Users\Ann Lee\AppData\Local\Temp\quillnest_cli_update\new)",
                              R"(C:\Program Files\QuillNest (x86))",
                              R"(C:\Users\Ann Lee\AppData\Local\Temp\quillnest_cli_update)"};
  const std::string golden = test::TempDir::read_file(QN_TEST_DATA_DIR "/quillnest_cli_update.bat");
  ASSERT_FALSE(golden.empty()) << "missing quillnest_cli_update.bat";
  EXPECT_EQ(swap_script_text(paths), golden);
}

TEST(SwapScript, RefusesPathsTheInterpreterWouldRead) {
  const struct {
    const char* path;
    bool safe;
  } cases[] = {
      {R"(C:\Program Files\QuillNest\quillnest-cli.exe)", true},
      {R"(C:\Users\Zoë\AppData\Local\Temp)", true},
      {R"(C:\Users\100%\Temp)", false},
      {R"(C:\Users\Hi!\Temp)", false},
      {"C:\\Users\\a\"b", false},
      {"C:\\Users\\a\nb", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_safe_path(c.path), c.safe) << c.path;
}

}  // namespace
}  // namespace qn
