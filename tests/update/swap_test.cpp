// The in-place swap of the executable on Linux, with its restore path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.h"
#include "update/swap_executable.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// An installed program in its own folder, an extracted new version and the
// update folder, as install_update leaves them.
class LinuxSwap : public ::testing::Test {
 protected:
  LinuxSwap() {
    fs::create_directories(app_dir());
    fs::create_directories(update_dir() / "new");
    test::TempDir::write_file(exe().string(), "old program");
    ::chmod(exe().c_str(), 0751);
    test::TempDir::write_file(new_exe().string(), "new program, longer");
  }
  fs::path app_dir() const { return tmp.root() / "app"; }
  fs::path exe() const { return app_dir() / "qn-client"; }
  fs::path old_exe() const { return app_dir() / "quillnest-cli.old"; }
  fs::path update_dir() const { return tmp.root() / "cache" / "quillnest_cli_update"; }
  fs::path new_exe() const { return update_dir() / "new" / "quillnest-cli"; }
  fs::path log_file() const { return tmp.root() / "cache" / "quillnest_cli_update.log"; }

  std::optional<std::string> swap() {
    UpdateLog log(log_file());
    return swap_executable(SwapPaths{exe(), new_exe(), update_dir()}, log);
  }
  // The log's texts without their time stamps.
  std::vector<std::string> log_texts() const {
    std::vector<std::string> texts;
    std::istringstream in(test::TempDir::read_file(log_file()));
    for (std::string line; std::getline(in, line);) {
      const auto end = line.find("] ");
      texts.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return texts;
  }

  test::TempDir tmp;
};

TEST_F(LinuxSwap, ReplacesTheFileKeepsItsModeAndCleansUp) {
  const auto error = swap();
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(test::TempDir::read_file(exe()), "new program, longer");
  struct stat st {};
  ASSERT_EQ(::stat(exe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_FALSE(fs::exists(old_exe()));
  EXPECT_FALSE(fs::exists(update_dir()));
  // No temporary copy is left in the program's folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir()), fs::directory_iterator()), 1);
  EXPECT_EQ(log_texts(), std::vector<std::string>{"Update started"});
}

TEST_F(LinuxSwap, AFailedCopyPutsTheOldExecutableBack) {
  // The "new executable" cannot be copied: the step after the old one was
  // kept aside fails.
  fs::remove(new_exe());
  fs::create_directories(new_exe());
  const auto error = swap();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("is not a file"), std::string::npos) << *error;
  EXPECT_EQ(test::TempDir::read_file(exe()), "old program");
  EXPECT_FALSE(fs::exists(old_exe()));
  EXPECT_TRUE(fs::exists(update_dir()));  // kept for a look, cleared by the next attempt
  const auto texts = log_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Update started");
  EXPECT_EQ(texts[1], "copy FAILED, restoring old exe");
}

TEST_F(LinuxSwap, TheOldExecutableCannotBeKeptAside) {
  // A folder in the way of the old copy's name: nothing is touched.
  fs::create_directories(old_exe() / "inside");
  const auto error = swap();
  ASSERT_TRUE(error);
  EXPECT_EQ(test::TempDir::read_file(exe()), "old program");
  EXPECT_EQ(test::TempDir::read_file(new_exe()), "new program, longer");
  const auto texts = log_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), "Update started");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "FATAL: could not move running exe aside"),
            texts.end());
}

TEST_F(LinuxSwap, NoNewExecutableMeansNothingIsTouched) {
  fs::remove(new_exe());
  ASSERT_TRUE(swap());
  EXPECT_EQ(test::TempDir::read_file(exe()), "old program");
  EXPECT_FALSE(fs::exists(old_exe()));
  EXPECT_EQ(log_texts(),
            (std::vector<std::string>{"Update started", "FATAL: new exe not found in extract"}));
}

TEST_F(LinuxSwap, TheLogGrowsAcrossUpdates) {
  test::TempDir::write_file(log_file().string(), "[earlier] Done\n");
  ASSERT_FALSE(swap());
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"Done", "Update started"}));
}

}  // namespace
}  // namespace qn
