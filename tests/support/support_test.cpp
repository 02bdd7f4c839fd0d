// The shared fixtures must leave the process as they found it: a test that
// leaks HOME, XDG_DATA_HOME or its working directory changes the next one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data_home.h"
#include "scoped_env.h"

namespace qn::test {
namespace {

// Copies the value, since a later setenv may invalidate getenv's pointer, and keeps unset apart
// from empty.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Each case sets a starting state, applies its changes through one ScopedEnv and expects the start
// back. With "old" changed to "new" and then "newer", "old" must return, which fails if the second
// set() saves the current value again.
TEST(ScopedEnv, PutsBackWhatWasThereIncludingAbsence) {
  struct Case {
    std::optional<std::string> before;
    std::vector<std::optional<std::string>> changes;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"x"}},
      {std::nullopt, {"x", std::nullopt, "y"}},
      {"old", {std::nullopt}},
      {"old", {"new", "newer"}},
      {"", {"x"}},  // set but empty is not unset
  };
  const char* name = "QN_SCOPED_ENV_PROBE";
  for (const Case& c : cases) {
    if (c.before)
      ::setenv(name, c.before->c_str(), 1);
    else
      ::unsetenv(name);
    {
      ScopedEnv scoped;
      for (const auto& value : c.changes) {
        scoped.set(name, value);
        EXPECT_EQ(env(name), value);
      }
    }
    EXPECT_EQ(env(name), c.before) << c.before.value_or("(unset)");
  }
  ::unsetenv(name);
}

TEST(DataHome, PointsTheClientIntoItsFolderAndPutsEverythingBack) {
  const auto home = env("HOME");
  const auto xdg = env("XDG_DATA_HOME");
  const auto cwd = std::filesystem::current_path();
  // Declared outside the block, because the path is checked once the fixture is gone.
  std::filesystem::path root;
  {
    DataHome data("xdg", "work");
    root = data.root();
    EXPECT_EQ(env("HOME"), root.string());
    EXPECT_EQ(env("XDG_DATA_HOME"), (root / "xdg").string());
    EXPECT_TRUE(std::filesystem::is_directory(data.xdg()));
    EXPECT_EQ(std::filesystem::current_path(), root / "work");
    // The constructor has already saved this variable, so removing it here must not disturb the
    // value that comes back.
    data.env().set("XDG_DATA_HOME", std::nullopt);
  }
  EXPECT_EQ(env("HOME"), home);
  EXPECT_EQ(env("XDG_DATA_HOME"), xdg);
  EXPECT_EQ(std::filesystem::current_path(), cwd);
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace qn::test
