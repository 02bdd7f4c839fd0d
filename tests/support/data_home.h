// A fresh temporary folder as the client's home for one test: HOME points at
// it and XDG_DATA_HOME at a folder inside it, and on request the working
// directory (where profile.txt is looked up) moves into it too. Everything is
// put back when the object goes, variables that were unset included; a test
// that changes more variables does it through env() to get the same.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "scoped_env.h"
#include "temp_dir.h"

namespace qn::test {

class DataHome {
 public:
  // `xdg`: the XDG_DATA_HOME folder's name inside the root; `work`: the
  // working directory's, if the test needs one of its own.
  explicit DataHome(const std::string& xdg = "data",
                    const std::optional<std::string>& work = std::nullopt);
  ~DataHome();
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

  std::filesystem::path root() const { return dir_.root(); }
  std::filesystem::path xdg() const { return root() / xdg_; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::string xdg_;
  std::optional<std::filesystem::path> old_cwd_;
};

}  // namespace qn::test
