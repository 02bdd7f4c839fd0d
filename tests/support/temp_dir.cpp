/*
 * Makes a randomly named folder under the system's temporary directory and removes it with its
 * contents on destruction. The file helpers use binary mode, so line endings pass unchanged.
 */
#include "temp_dir.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qn::test {

TempDir::TempDir() {
  // A random name that nobody else holds yet: create_directory reports
  // whether this call made the folder, so two tests never share one.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    // The prefix takes 8 characters and the number 16 hex digits, so with the terminator 25 of the
    // 32 bytes are used.
    std::snprintf(name, sizeof name, "qn-test-%016llx", static_cast<unsigned long long>(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = (base / name).generic_string();
      return;
    }
    // False without an error means the folder already exists, and another name is tried; a real
    // error would only repeat.
    if (ec) throw std::runtime_error("cannot create a temporary folder: " + ec.message());
  }
  throw std::runtime_error("no free temporary folder name after 100 attempts");
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  write_file(file(name), text);
}

void TempDir::write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string TempDir::read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qn::test
