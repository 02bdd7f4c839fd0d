// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace qn::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::filesystem::path root() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;
  static void write_file(const std::string& path, const std::string& text);
  // The whole file as bytes; empty when it cannot be read.
  static std::string read_file(const std::filesystem::path& path);

 private:
  std::string path_;
};

}  // namespace qn::test
