// Gives each test a data directory of its own. The working directory (where
// profile.txt is looked up) moves into a fresh temporary folder. On Linux
// HOME and XDG_DATA_HOME point into that folder too, and no profile is set.
// Windows ignores those variables and keeps the data directory in the local
// application-data folder: there the test gets a profile with a unique name,
// and every folder whose name holds that name is removed after the test.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winerror.h>
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "data_home.h"
#include "platform/folders.h"
#include "platform/utf8_path.h"

namespace qn::testing {

inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

#ifndef _WIN32
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
#endif

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("xdg", "cwd");
    root_ = home_->root();
#ifdef _WIN32
    // The temporary folder's random name is unique among the running tests.
    tag_ = path_utf8(root_.filename());
    const std::optional<std::filesystem::path> local = local_app_data_folder();
    ASSERT_TRUE(local) << "no local application-data folder";
    base_ = *local;
    restore_profile();
#else
    base_ = root_ / "xdg";
#endif
  }

  void TearDown() override {
#ifdef _WIN32
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!base_.empty()) {
      for (fs::directory_iterator it(base_, ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        const std::string name = path_utf8(it->path().filename());
        std::error_code ignored;
        if (name.starts_with("quillnest-cli") && name.find(tag_) != std::string::npos) {
          fs::remove_all(it->path(), ignored);
        }
      }
      // The folder without a profile goes only when empty: no other test keeps
      // anything there, but it is not this test's alone.
      fs::remove(base_ / "quillnest-cli", ec);
    }
#endif
    home_.reset();
  }

  // Variables a test changes go through here, so they are put back after it.
  test::ScopedEnv& env() { return home_->env(); }

  // The folder the data directories are made in.
  std::filesystem::path base() const { return base_; }
  // The test's own data directory.
  std::filesystem::path dir() const {
    return base_ / utf8_path(tag_.empty() ? "quillnest-cli" : "quillnest-cli-" + tag_);
  }
  std::filesystem::path cwd() const { return root_ / "cwd"; }

  // Empty on Linux; on Windows the unique name of the test's profile, which
  // any other profile the test names must hold, so that it is cleaned up.
  const std::string& tag() const { return tag_; }

  // profile.txt as the test started: absent on Linux, the test's own profile
  // on Windows.
  void restore_profile() const {
    if (tag_.empty()) {
      std::filesystem::remove(cwd() / "profile.txt");
    } else {
      put(cwd() / "profile.txt", tag_ + "\n");
    }
  }

  // Puts a file where the data directory belongs, so no store can be written.
  void block_data_dir() const {
    std::filesystem::remove_all(dir());
    put(dir(), "in the way");
  }
  void unblock_data_dir() const { std::filesystem::remove(dir()); }
  // The reason a save gives while the folder is blocked, in the system's words.
  static std::string blocked_reason() {
#ifdef _WIN32
    return std::system_category().message(ERROR_PATH_NOT_FOUND);
#else
    return "Not a directory";
#endif
  }

  std::filesystem::path root_;

 private:
  std::optional<test::DataHome> home_;
  std::filesystem::path base_;
  std::string tag_;
};

}  // namespace qn::testing
