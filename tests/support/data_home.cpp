/*
 * Creates the folders before pointing the environment and working directory at them. After the
 * destructor body, members go in reverse order: the variables are restored, then the tree is
 * removed.
 */
#include "data_home.h"

namespace qn::test {

DataHome::DataHome(const std::string& xdg, const std::optional<std::string>& work) : xdg_(xdg) {
  namespace fs = std::filesystem;
  fs::create_directories(root() / xdg_);
  env_.set("HOME", root().string()).set("XDG_DATA_HOME", (root() / xdg_).string());
  if (work) {
    fs::create_directories(root() / *work);
    old_cwd_ = fs::current_path();
    fs::current_path(root() / *work);
  }
}

DataHome::~DataHome() {
  // Leave the folder before it is removed.
  if (old_cwd_) {
    std::error_code ec;
    std::filesystem::current_path(*old_cwd_, ec);
  }
}

}  // namespace qn::test
