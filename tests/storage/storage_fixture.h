// Points the data directory at a fresh temporary folder: HOME, XDG_DATA_HOME
// and the working directory (where profile.txt is looked up) all live inside it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "data_home.h"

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
    home_.emplace("xdg", "cwd");
    root_ = home_->root();
  }

  void TearDown() override { home_.reset(); }

  // Variables a test changes go through here, so they are put back after it.
  test::ScopedEnv& env() { return home_->env(); }

  // The data directory without a profile.
  std::filesystem::path dir() const { return root_ / "xdg" / "quillnest-cli"; }
  std::filesystem::path cwd() const { return root_ / "cwd"; }

  std::filesystem::path root_;

 private:
  std::optional<test::DataHome> home_;
};

}  // namespace qn::testing
