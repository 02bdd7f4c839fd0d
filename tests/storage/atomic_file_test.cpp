#include "storage/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/utf8_path.h"
#include "storage/save_report.h"
#include "storage_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
#ifndef _WIN32
using testing::mode_of;
#endif
using testing::put;
using testing::slurp;

class AtomicFileTest : public testing::StorageTest {
 protected:
  // Files in root_ other than the ones a test put there: left-over temporaries.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(path_utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(AtomicFileTest, ReplacesContentWithOwnerOnlyModeAndLeavesNoTemporary) {
  const fs::path file = root_ / "data.json";
  put(file, "old content that is longer than the new one");
#ifndef _WIN32
  ::chmod(file.c_str(), 0644);
#endif

  ASSERT_TRUE(write_file_atomic(file, "{\"a\":1}"));
  EXPECT_EQ(slurp(file), "{\"a\":1}");
#ifndef _WIN32
  EXPECT_EQ(mode_of(file), 0600u);
#endif
  EXPECT_EQ(entries(), (std::vector<std::string>{"data.json"}));
}

TEST_F(AtomicFileTest, FailedWriteKeepsOldFileAndCleansUp) {
  // The rename cannot replace a non-empty directory, so the write fails after
  // the temporary file was fully written.
  const fs::path target = root_ / "blocked";
  fs::create_directories(target / "inside");
  EXPECT_FALSE(write_file_atomic(target, "new"));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"blocked"}));

  // A missing directory fails at once, and says why.
  const WriteResult missing = write_file_atomic(root_ / "missing" / "f.json", "x");
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// A reader elsewhere (a virus scanner, a backup) may hold the file open just as
// it is replaced; on Windows that refuses the rename while the handle lives.
// The write says so without waiting, and a save tries again with its locks let
// go: it succeeds once the reader lets go, and gives up after a bound if the
// reader never does.
TEST_F(AtomicFileTest, AFileAReaderHoldsOpenIsSavedOnceItIsLetGo) {
  const fs::path file = root_ / "held.json";
  put(file, "old");
  const auto save = [&file] {
    return save_result("held.json", write_file_atomic(file, "new"));
  };
  std::optional<std::ifstream> reader(std::in_place, file, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
#ifdef _WIN32
  const WriteResult refused = write_file_atomic(file, "new");
  EXPECT_FALSE(refused);
  EXPECT_TRUE(refused.held_open);
  const auto start = std::chrono::steady_clock::now();
  const SaveResult gave_up = retry_while_held_open(save);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.held_open);
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(slurp(file), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"held.json"}));
#endif
  std::jthread release([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader.reset();
  });
  EXPECT_TRUE(retry_while_held_open(save));
  release.join();
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"held.json"}));
}

// Only a file held open is worth another try: any other failure is final at
// once, and a held file that stays held is given up on.
TEST(RetryWhileHeldOpen, TriesAgainOnlyForAHeldFile) {
  struct Case {
    const char* name;
    std::vector<SaveResult> results;  // what each try returns; the last repeats
    bool saved;
    std::size_t tries;
  };
  const SaveResult held{"chats.json", "in use", true};
  const SaveResult full{"chats.json", "No space left on device", false};
  const std::vector<Case> cases = {
      {"saved at once", {SaveResult{}}, true, 1},
      {"held, then let go", {held, held, SaveResult{}}, true, 3},
      {"any other failure", {full}, false, 1},
      {"held, then another failure", {held, full}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t tries = 0;
    const SaveResult r = retry_while_held_open([&] {
      const SaveResult& next = c.results[std::min(tries, c.results.size() - 1)];
      ++tries;
      return next;
    });
    EXPECT_EQ(static_cast<bool>(r), c.saved);
    EXPECT_EQ(tries, c.tries);
  }
  std::size_t tries = 0;
  const auto start = std::chrono::steady_clock::now();
  const SaveResult r = retry_while_held_open([&] {
    ++tries;
    return held;
  });
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.held_open);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_GT(tries, 10u);
}

TEST_F(AtomicFileTest, OnlyTheWritersOwnLeftoversAreRemoved) {
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {".messages.json.tmp-0123456789abcdef", true},
      {".state.json.tmp-ffffffffffffffff", true},
      {".x.tmp-a0b1c2d3e4f5a6b7", true},
      {"messages.json.tmp-0123456789abcdef", false},    // no leading dot
      {".messages.json.tmp-0123456789abcde", false},    // 15 digits
      // Not our lowercase; another target, as Windows sees no case in names.
      {".chats.json.tmp-0123456789ABCDEF", false},
      {".messages.json.tmp-0123456789abcdeg", false},   // not hex
      {".messages.json.tmp-0123456789abcdef0", false},  // 17 digits
      {".tmp-0123456789abcdef", false},                 // no target name
      {"messages.json", false},
      {".messages.json.swp", false},
  };
  const fs::path dir = root_ / "data";
  fs::create_directories(dir);
  for (const Case& c : cases) put(dir / c.name, "content");
  // Neither a directory nor a link with the writer's name is touched, nor
  // what the link points at. (Making a link on Windows takes a privilege the
  // tests do not have.)
  fs::create_directories(dir / ".dir.tmp-0123456789abcdef" / "inside");
#ifndef _WIN32
  put(root_ / "outside", "kept");
  fs::create_symlink(root_ / "outside", dir / ".link.tmp-0123456789abcdef");
#endif

  std::size_t expected = 0;
  for (const Case& c : cases) expected += c.removed ? 1 : 0;
  EXPECT_EQ(remove_write_temporaries(dir), expected);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_EQ(is_write_temporary_name(c.name), c.removed) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(dir / ".dir.tmp-0123456789abcdef" / "inside"));
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink(dir / ".link.tmp-0123456789abcdef"));
  EXPECT_EQ(slurp(root_ / "outside"), "kept");
#endif
  EXPECT_EQ(remove_write_temporaries(root_ / "absent"), 0u);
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
