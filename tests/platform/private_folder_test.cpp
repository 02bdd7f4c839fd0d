// The update's own folder: created for the user alone, and refused when
// someone else could have put files into it first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/private_folder.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link would show its own mode, not its target's. The mask drops the file
// type bits and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PrivateFolder, LiesInTheUsersCacheFolder) {
  test::ScopedEnv env;
  std::string error;
  env.set("XDG_CACHE_HOME", "/x/cache").set("HOME", "/home/ann");
  EXPECT_EQ(update_work_folder(error), fs::path("/x/cache/quillnest-cli"));
  env.set("XDG_CACHE_HOME", "relative/cache");  // invalid by the XDG rules
  EXPECT_EQ(update_work_folder(error), fs::path("/home/ann/.cache/quillnest-cli"));
  // With neither variable there is no base to build on: the path comes back empty and the reason
  // goes into error.
  env.set("XDG_CACHE_HOME", std::nullopt).set("HOME", std::nullopt);
  EXPECT_TRUE(update_work_folder(error).empty());
  EXPECT_FALSE(error.empty());
}

TEST(PrivateFolder, IsCreatedForTheOwnerAloneAndNarrowedWhenWider) {
  test::TempDir tmp;
  const fs::path folder = tmp.root() / "cache" / "quillnest-cli";
  // An empty text means success. The missing parent folder is created on the way as well.
  EXPECT_EQ(ensure_private_folder(folder), "");
  EXPECT_EQ(mode_of(folder), 0700u);
  // chmod ignores the umask, so the folder really is 0777 before the second call narrows it to
  // 0700.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(ensure_private_folder(folder), "");
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(PrivateFolder, RefusesALinkAFileAndAnotherUsersFolder) {
  test::TempDir tmp;
  const fs::path elsewhere = tmp.root() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path link = tmp.root() / "link";
  fs::create_directory_symlink(elsewhere, link);
  // The target is a real folder of the same user, yet the link itself is refused.
  EXPECT_EQ(ensure_private_folder(link), link.string() + " is a symbolic link");

  const fs::path file = tmp.root() / "file";
  tmp.write("file", "x");
  EXPECT_EQ(ensure_private_folder(file), file.string() + " is not a directory");

  // The link and file checks above have already run by the time an ordinary user skips the rest.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const fs::path theirs = tmp.root() / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ensure_private_folder(theirs), theirs.string() + " is owned by another user");
}

}  // namespace
}  // namespace qn
