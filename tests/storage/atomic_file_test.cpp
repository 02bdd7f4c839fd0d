#include "storage/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "storage_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::put;
using testing::slurp;

class AtomicFileTest : public testing::StorageTest {
 protected:
  // Files in root_ other than the ones a test put there: left-over temporaries.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(AtomicFileTest, ReplacesContentWithOwnerOnlyModeAndLeavesNoTemporary) {
  const fs::path file = root_ / "data.json";
  put(file, "old content that is longer than the new one");
  ::chmod(file.c_str(), 0644);

  ASSERT_TRUE(write_file_atomic(file, "{\"a\":1}"));
  EXPECT_EQ(slurp(file), "{\"a\":1}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"cwd", "data.json", "xdg"}));
}

TEST_F(AtomicFileTest, FailedWriteKeepsOldFileAndCleansUp) {
  // The rename cannot replace a non-empty directory, so the write fails after
  // the temporary file was fully written.
  const fs::path target = root_ / "blocked";
  fs::create_directories(target / "inside");
  EXPECT_FALSE(write_file_atomic(target, "new"));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"blocked", "cwd", "xdg"}));

  // A missing directory fails at once.
  EXPECT_FALSE(write_file_atomic(root_ / "missing" / "f.json", "x"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(AtomicFileTest, PiecesAreWrittenInOrder) {
  // More pieces than one gathered write takes, with empty ones mixed in.
  std::vector<std::string> storage;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    storage.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + std::string(i % 50, 'x'));
    expected += storage.back();
  }
  const std::vector<std::string_view> pieces(storage.begin(), storage.end());
  const fs::path file = root_ / "pieces.json";
  ASSERT_TRUE(write_file_atomic(file, pieces));
  EXPECT_EQ(slurp(file), expected);
}

TEST_F(AtomicFileTest, ReadFile) {
  const fs::path file = root_ / "r.txt";
  std::string big(300000, 'q');
  big += std::string("\xff\0tail", 6);
  put(file, big);
  EXPECT_EQ(read_file(file), big);
  put(file, "");
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(read_file(root_ / "absent"), std::nullopt);
  EXPECT_EQ(read_file(root_), std::nullopt);
}

}  // namespace
}  // namespace qn
