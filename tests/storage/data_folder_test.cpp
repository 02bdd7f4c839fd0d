/*
 * Checks how the data folder's path is derived from a base folder and an optional profile text,
 * and that the folder exists on disk once a DataFolder has been asked for it. Most tests work
 * below the fixture's temporary root, where folders can be deleted or replaced by files between
 * calls. A folder that cannot be made still yields its path, and a failed store write comes back
 * as a result naming the file and the reason. The last two tests, left out on Windows, cover the
 * mode of created folders and the choice of base folder from environment variables.
 */
#include "storage/data_folder.h"

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/utf8_path.h"
#include "scoped_env.h"
#include "storage/chat_store.h"
#include "storage_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
#ifndef _WIN32
using testing::mode_of;
#endif
using testing::put;
using testing::slurp;

class DataFolderTest : public testing::StorageTest {};

TEST_F(DataFolderTest, ProfileDecidesDirectoryName) {
  struct Case {
    const char* label;
    std::optional<std::string> profile_txt;  // absent: no file
    std::string dir_name;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "quillnest-cli"},
      {"blanks and line break around", "  alice \n", "quillnest-cli-alice"},
      {"only blanks and line breaks", "  \n\r\n\t ", "quillnest-cli"},
      {"empty", "", "quillnest-cli"},
      {"unicode spaces trimmed", "\u3000\u00a0bob\u2028\u0085", "quillnest-cli-bob"},
      {"inner blank kept", " two words ", "quillnest-cli-two words"},
      {"non-ASCII kept", "\xd0\xbc\xd0\xb8\xd1\x80", "quillnest-cli-\xd0\xbc\xd0\xb8\xd1\x80"},
      {"not UTF-8", "bad\xff", "quillnest-cli"},
      {"overlong encoding", "a\xc0\xaf", "quillnest-cli"},
      {"zero-width space is not white space", "\u200b", "quillnest-cli-\u200b"},
  };
  const fs::path profile_file = root_ / "profile.txt";
  const fs::path base = root_ / "base";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without the file, so the nullopt case really reads a missing one and no
    // text carries over from the case before.
    fs::remove(profile_file);
    if (c.profile_txt) put(profile_file, *c.profile_txt);
    const fs::path d = data_folder_path(base, read_profile(profile_file));
    // dir_name holds UTF-8 bytes; a path built straight from a std::string would read them in the
    // active code page on Windows.
    EXPECT_EQ(d, base / utf8_path(c.dir_name));
    const DataFolder folder(d);
    EXPECT_EQ(folder.path(), d);
    EXPECT_TRUE(fs::is_directory(d));
  }
}

TEST_F(DataFolderTest, AFolderRemovedMeanwhileIsMadeAgain) {
  ASSERT_TRUE(folder().write("chats.json", "{}"));
  fs::remove_all(dir());  // removed behind the program's back
  EXPECT_EQ(folder().path(), dir());
  EXPECT_TRUE(fs::is_directory(dir()));
  fs::remove_all(dir());
  // dir() only joins paths, so nothing but write() itself can have made the folder again here.
  ASSERT_TRUE(folder().write("chats.json", "{\"a\":1}"));
  EXPECT_EQ(slurp(dir() / "chats.json"), "{\"a\":1}");
}

TEST_F(DataFolderTest, UncreatableDirectoryStillGivesThePath) {
  block_data_dir();  // a file where the folder belongs
  EXPECT_EQ(folder().path(), dir());
  // The file in the way must survive: asking for the path may not replace it with a folder.
  EXPECT_TRUE(fs::is_regular_file(dir()));
  put(root_ / "file", "x");  // a file where a parent belongs
  const DataFolder under_file(root_ / "file" / "quillnest-cli");
  EXPECT_EQ(under_file.path(), root_ / "file" / "quillnest-cli");
}

TEST_F(DataFolderTest, AFullDiskIsReportedWithTheFileAndItsReason) {
  writer().fail_with(std::errc::no_space_on_device);
  const SaveResult failed = write_store(folder(), "chats.json", "{}");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.file, "chats.json");
  EXPECT_EQ(failed.reason, std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_FALSE(fs::exists(dir() / "chats.json"));
  // Exactly one refusal is counted, so the failing write was not repeated.
  EXPECT_EQ(writer().refused(), 1);

  writer().write_again();
  EXPECT_TRUE(write_store(folder(), "chats.json", "{}"));
  EXPECT_EQ(slurp(dir() / "chats.json"), "{}");
}

// The folder's mode and the XDG variables are Linux's own.
#ifndef _WIN32
TEST_F(DataFolderTest, CreatesMissingParentsOwnerOnly) {
  // Two missing parents, deep and er, have to be made on the way to the last folder.
  const DataFolder deep(root_ / "deep" / "er" / "quillnest-cli");
  EXPECT_EQ(mode_of(deep.path()), 0700u);
}

TEST(LocalAppDataFolder, FallsBackFromXdgDataHomeToHome) {
  test::ScopedEnv env;
  env.set("HOME", "/home/someone");
  env.set("XDG_DATA_HOME", "/data/xdg");
  EXPECT_EQ(local_app_data_folder(), fs::path("/data/xdg"));
  env.set("XDG_DATA_HOME", "relative/xdg");  // not absolute: ignored
  EXPECT_EQ(local_app_data_folder(), fs::path("/home/someone/.local/share"));
  // An empty value counts like an unset one, so HOME decides again.
  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(local_app_data_folder(), fs::path("/home/someone/.local/share"));
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(local_app_data_folder(), std::nullopt);
  // Without any base folder the data folder is relative to the working folder.
  EXPECT_EQ(data_folder_path(local_app_data_folder(), std::nullopt), fs::path(".") / "quillnest-cli");
}
#endif

}  // namespace
}  // namespace qn
