// Points the data directory at a fresh temporary folder: XDG_DATA_HOME and the
// working directory (where profile.txt is looked up) both live inside it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qn::testing {

inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/qn-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "xdg");
    fs::create_directories(root_ / "cwd");
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "cwd");
    if (const char* v = std::getenv("XDG_DATA_HOME")) old_xdg_ = v;
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  }

  void TearDown() override {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    if (old_xdg_) {
      ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(root_, ec);
  }

  // The data directory without a profile.
  std::filesystem::path dir() const { return root_ / "xdg" / "quillnest-cli"; }
  std::filesystem::path cwd() const { return root_ / "cwd"; }

  std::filesystem::path root_;

 private:
  std::filesystem::path old_cwd_;
  std::optional<std::string> old_xdg_;
};

}  // namespace qn::testing
