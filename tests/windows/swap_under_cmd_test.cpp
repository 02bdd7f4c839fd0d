// The swap script run by the system's command interpreter, started the way
// the client starts it: the running program is replaced by the new one, the
// old copy and the update folder are removed, the new program is started, and
// the log tells each step.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/batch_text.h"
#include "platform/self_exec.h"
#include "platform/utf8_path.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "update/swap_script.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` every 100 ms for at most `limit`.
template <class Done>
bool within(std::chrono::seconds limit, Done done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(SwapUnderCmd, ReplacesTheProgramCleansUpAndStartsTheNewOne) {
  test::TempDir tmp;
  // A space and a parenthesis, as in an installation folder under Program
  // Files, and a letter outside ASCII, as in many a user's folder.
  const fs::path app = tmp.root() / utf8_path("QuillNest é (x86)");
  const fs::path exe = app / "qn.exe";
  const fs::path update = tmp.root() / "quillnest_cli_update";
  const fs::path log = tmp.root() / "quillnest_cli_update.log";
  fs::create_directories(app);
  fs::create_directories(update / "new");
  test::TempDir::write_file(path_utf8(exe), "old program");
  fs::copy_file(utf8_path(QN_LAUNCH_MARK_EXE), update / "new" / "quillnest-cli.exe");
  const std::string fresh = test::TempDir::read_file(update / "new" / "quillnest-cli.exe");
  ASSERT_FALSE(fresh.empty());

  const fs::path script = tmp.root() / "quillnest_cli_update.bat";
  const SwapScriptPaths paths{path_utf8(log), path_utf8(exe), path_utf8(update / "new"),
                              path_utf8(app), path_utf8(update)};
  for (const std::string& p : {paths.log, paths.exe, paths.extract, paths.app_dir})
    ASSERT_TRUE(batch_safe_path(p)) << p;
  // Written as the client writes it: in the code page the interpreter reads.
  const std::optional<std::string> text = batch_text(swap_script_text(paths));
  ASSERT_TRUE(text);
  test::TempDir::write_file(path_utf8(script), *text);

  // The new program, which the script starts last, writes its mark: where it
  // was started from and with what, and a variable of the environment it got.
  const fs::path mark = tmp.root() / "launched.txt";
  test::ScopedEnv env;  // the script and the programs it starts inherit it
  env.set("LAUNCH_MARK", path_utf8(mark)).set("RELAY_HOST", "relay.example:3000");
  ASSERT_TRUE(start_detached("cmd", {"/c", path_utf8(script)}));
  const std::string head = "UPDATED-MARKER path=";
  const std::string tail = " args=[] relay=relay.example:3000\n";
  std::string told;
  ASSERT_TRUE(within(60s, [&] {
    told = test::TempDir::read_file(mark);
    return told.ends_with('\n');
  })) << "the new program was not started; log:\n" << test::TempDir::read_file(log);
  ASSERT_TRUE(told.starts_with(head) && told.ends_with(tail)) << told;
  EXPECT_TRUE(fs::equivalent(
      utf8_path(told.substr(head.size(), told.size() - head.size() - tail.size())), exe))
      << told;
  EXPECT_EQ(test::TempDir::read_file(exe), fresh);
  EXPECT_FALSE(fs::exists(app / "quillnest-cli.old.exe"));

  ASSERT_TRUE(within(30s, [&] {
    return test::TempDir::read_file(log).find("] Done") != std::string::npos;
  })) << test::TempDir::read_file(log);
  const std::string logged = test::TempDir::read_file(log);
  EXPECT_NE(logged.find("] Update started"), std::string::npos) << logged;
  EXPECT_NE(logged.find("] Launching updated CLI..."), std::string::npos) << logged;
  EXPECT_EQ(logged.find("FATAL"), std::string::npos) << logged;
  EXPECT_FALSE(fs::exists(update));
}

}  // namespace
}  // namespace qn
