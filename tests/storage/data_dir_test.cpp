/*
 * Checks how data_dir() picks and creates the folder that holds the stores. The name comes from
 * profile.txt in the working directory and the parent from the platform's folder for application
 * data. Both are looked up again on each call unless pin_data_dir() has fixed the result. The path
 * is returned even when the folder cannot be made, so a caller learns of that only when it uses
 * the folder.
 */
#include "storage/data_dir.h"

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/utf8_path.h"
#include "storage_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
#ifndef _WIN32
using testing::mode_of;
#endif
using testing::put;

class DataDirTest : public testing::StorageTest {};

TEST_F(DataDirTest, ProfileDecidesDirectoryName) {
  // Every profile named here holds the test's tag (empty on Linux), so that
  // on Windows its folder is this test's own.
  const std::string t = tag();
  struct Case {
    const char* label;
    std::optional<std::string> profile_txt;  // absent: no file
    std::string dir_name;
  };
  // The text is trimmed at both ends, Unicode blanks included, and appended after a dash: with an
  // empty tag, "  alice \n" gives "quillnest-cli-alice". Text that is empty after trimming or is
  // not valid UTF-8 gives the plain name.
  const Case cases[] = {
      {"no file", std::nullopt, "quillnest-cli"},
      {"blanks and line break around", "  alice" + t + " \n", "quillnest-cli-alice" + t},
      {"only blanks and line breaks", "  \n\r\n\t ", "quillnest-cli"},
      {"empty", "", "quillnest-cli"},
      {"unicode spaces trimmed", "\u3000\u00a0bob" + t + "\u2028\u0085", "quillnest-cli-bob" + t},
      {"inner blank kept", " two words" + t + " ", "quillnest-cli-two words" + t},
      {"non-ASCII kept", "\xd0\xbc\xd0\xb8\xd1\x80" + t,
       "quillnest-cli-\xd0\xbc\xd0\xb8\xd1\x80" + t},
      {"not UTF-8", "bad\xff", "quillnest-cli"},
      {"overlong encoding", "a\xc0\xaf", "quillnest-cli"},
      {"zero-width space is not white space", "\u200b" + t, "quillnest-cli-\u200b" + t},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, the "no file" setup would depend on what an earlier case left behind.
    fs::remove(cwd() / "profile.txt");
    if (c.profile_txt) put(cwd() / "profile.txt", *c.profile_txt);
    const fs::path d = data_dir();
    EXPECT_EQ(d, base() / utf8_path(c.dir_name));
    EXPECT_TRUE(fs::is_directory(d));
  }
}

TEST_F(DataDirTest, ProfileIsReadAgainOnEveryCall) {
  EXPECT_EQ(data_dir(), dir());
  put(cwd() / "profile.txt", "work" + tag());
  EXPECT_EQ(data_dir(), base() / utf8_path("quillnest-cli-work" + tag()));
  restore_profile();
  EXPECT_EQ(data_dir(), dir());
}

TEST_F(DataDirTest, APinnedFolderIgnoresLaterProfileEdits) {
  put(cwd() / "profile.txt", "alice" + tag());
  const fs::path pinned = pin_data_dir();
  EXPECT_EQ(pinned, base() / utf8_path("quillnest-cli-alice" + tag()));
  // Unpinned, "bob" would lead to another folder and the two blank texts to the default one.
  for (const char* edit : {"bob", "", "  \n"}) {
    put(cwd() / "profile.txt", edit);
    EXPECT_EQ(data_dir(), pinned) << edit;
  }
  restore_profile();
  fs::remove_all(pinned);  // removed behind the program's back: made again
  EXPECT_EQ(data_dir(), pinned);
  EXPECT_TRUE(fs::is_directory(pinned));

  // The pin holds until it is released; after that the profile decides again.
  unpin_data_dir();
  EXPECT_EQ(data_dir(), dir());
}

TEST_F(DataDirTest, UncreatableDirectoryStillGivesThePath) {
  block_data_dir();  // a file where the folder belongs
  EXPECT_EQ(data_dir(), dir());
  EXPECT_TRUE(fs::is_regular_file(dir()));
#ifndef _WIN32
  put(root_ / "file", "x");  // a file where a parent belongs
  // A path below a regular file can never be created, yet the result is still built from it.
  env().set("XDG_DATA_HOME", (root_ / "file").c_str());
  EXPECT_EQ(data_dir(), root_ / "file" / "quillnest-cli");
#endif
}

// The XDG variables and the folder's mode are Linux's own.
#ifndef _WIN32
TEST_F(DataDirTest, CreatesMissingParentsOwnerOnly) {
  // Neither "deep" nor "er" exists, so two parents have to be made before the folder itself.
  env().set("XDG_DATA_HOME", (root_ / "deep" / "er").c_str());
  const fs::path d = data_dir();
  EXPECT_EQ(d, root_ / "deep" / "er" / "quillnest-cli");
  EXPECT_EQ(mode_of(d), 0700u);
}

TEST_F(DataDirTest, LocalAppDataFolderFallbacks) {
  // XDG_DATA_HOME wins while it is an absolute path; otherwise the folder is .local/share below
  // HOME. An empty value counts as unset.
  env().set("HOME", "/home/someone");
  env().set("XDG_DATA_HOME", "/data/xdg");
  EXPECT_EQ(local_app_data_folder(), fs::path("/data/xdg"));
  env().set("XDG_DATA_HOME", "relative/xdg");  // not absolute: ignored
  EXPECT_EQ(local_app_data_folder(), fs::path("/home/someone/.local/share"));
  env().set("XDG_DATA_HOME", "");
  EXPECT_EQ(local_app_data_folder(), fs::path("/home/someone/.local/share"));
  env().set("XDG_DATA_HOME", std::nullopt);
  env().set("HOME", std::nullopt);
  EXPECT_EQ(local_app_data_folder(), std::nullopt);
  // Without any base folder the data directory is relative to the working directory.
  EXPECT_EQ(data_dir(), fs::path(".") / "quillnest-cli");
  EXPECT_TRUE(fs::is_directory(cwd() / "quillnest-cli"));
}
#endif

}  // namespace
}  // namespace qn
