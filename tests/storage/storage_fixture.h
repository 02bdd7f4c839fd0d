// Gives each test a data folder of its own, handed to the stores as a value:
// nothing here changes the working folder or the environment, so the tests
// run alike on every system and beside each other.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winerror.h>
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "failing_writer.h"
#include "relay_client/relay_settings.h"
#include "storage/data_folder.h"
#include "temp_dir.h"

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
  StorageTest() : root_(temp_.root()), folder_(root_ / "data", writer_) {}

  // The test's data folder, written through writer().
  const DataFolder& folder() const { return folder_; }
  // Its path; the folder is made again if a test removed it.
  std::filesystem::path data_dir() const { return folder_.path(); }
  std::filesystem::path dir() const { return root_ / "data"; }
  // Makes every write fail (a full disk) or write again.
  test::FailingWriter& writer() { return *writer_; }
  // No store test talks to a relay; the client state only needs one named.
  static RelaySettings no_relay() { return RelaySettings{}; }

  // Puts a file where the data folder belongs, so no store can be written.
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

 private:
  test::TempDir temp_;

 protected:
  std::filesystem::path root_;

 private:
  std::shared_ptr<test::FailingWriter> writer_ = std::make_shared<test::FailingWriter>();
  DataFolder folder_;
};

}  // namespace qn::testing
