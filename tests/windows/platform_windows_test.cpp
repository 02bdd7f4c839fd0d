// The Windows platform layer under wine: case mapping by the system's tables,
// the file lock, the data folder in the local application-data folder, and
// names beyond ASCII through the whole path from profile to file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/batch_text.h"
#include "platform/file_lock.h"
#include "platform/history_file.h"
#include "platform/terminal_check.h"
#include "platform/utf8_path.h"
#include "shell/app/text_util.h"
#include "storage/atomic_file.h"
#include "storage/data_folder.h"
#include "temp_dir.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowsCaseMap, LowersLettersOfEveryPlaneAndKeepsTheRest) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ÄÖÜ", "äöü"},
      {"ΣΩ", "σω"},
      {"ПРИВЕТ", "привет"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 -> U+10428, a surrogate pair
      {"ß9✓", "ß9✓"},
      {"Mixed ÉTÉ", "mixed été"},
      {"\xFF" "A", "\xFF" "a"},  // a byte that is not UTF-8 passes unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_utf8(c.in), c.out) << c.in;
}

TEST(WindowsFileLock, SecondHolderWaitsUntilTheFirstCloses) {
  test::TempDir dir;
  const fs::path file = utf8_path(dir.file("lock"));
  auto first = std::make_unique<LockedFile>(file, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(first->ok()) << first->error();

  std::atomic<bool> second_locked{false};
  std::jthread second([&] {
    LockedFile f(file, O_RDWR);
    second_locked = f.ok();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second_locked) << "the lock did not exclude a second holder";

  first.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!second_locked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(second_locked) << "the lock was not released when the first holder closed";
}

TEST(WindowsFileLock, MissingFolderIsAnError) {
  test::TempDir dir;
  LockedFile f(utf8_path(dir.file("absent/lock")), O_RDONLY);
  EXPECT_FALSE(f.ok());
  EXPECT_FALSE(f.error().empty());
}

// A folder named with characters no ANSI code page holds all of.
fs::path unicode_folder(const test::TempDir& dir) {
  const fs::path folder = utf8_path(dir.file("Grüße-Привет-你好"));
  fs::create_directories(folder);
  return folder;
}

TEST(WindowsPaths, AtomicReplaceAndHistoryKeepUnicodeNames) {
  test::TempDir dir;
  const fs::path folder = unicode_folder(dir);
  const fs::path file = folder / utf8_path("état.json");

  ASSERT_TRUE(write_file_atomic(file, "old"));
  ASSERT_TRUE(write_file_atomic(file, "new content"));
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "new content");
  in.close();
  // Nothing but the file itself is left, and its name is the UTF-8 one given.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(path_utf8(entry.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{"état.json"});

  const fs::path history = folder / utf8_path("history—ü");
  const std::vector<std::string> entries{"/open ab12", "héllo\nsecond line", "back\\slash"};
  ASSERT_TRUE(write_history_file(history, entries));
  std::vector<std::string> read;
  ASSERT_TRUE(read_history_file(history, read));
  EXPECT_EQ(read, entries);
}

// The system lets a file name hold half of a surrogate pair; the program's
// text for it must not be an exception.
TEST(WindowsPaths, ANameWithAnUnpairedSurrogateBecomesText) {
  const fs::path odd(std::wstring{L'a', wchar_t(0xD83D), L'.', L'j'});
  EXPECT_EQ(path_utf8(odd), "a\uFFFD.j");
  EXPECT_EQ(path_utf8(utf8_path("über/état")), "über/état");
}

// A batch file is read in the OEM code page: text goes there unchanged in
// meaning, and a character the page lacks is refused, not replaced by a
// look-alike that would name another file.
TEST(BatchText, ConvertsToTheOemCodePageOrRefuses) {
  EXPECT_EQ(batch_text("C:\\Program Files (x86)\\a.exe"), "C:\\Program Files (x86)\\a.exe");
  EXPECT_EQ(batch_text(""), "");
  EXPECT_FALSE(batch_text("a\xFF" "b"));  // not UTF-8

  const auto decoded = [](const std::string& bytes) {
    std::wstring wide(bytes.size(), L'\0');
    const int n = MultiByteToWideChar(GetOEMCP(), 0, bytes.data(), int(bytes.size()),
                                      wide.data(), int(wide.size()));
    wide.resize(n > 0 ? std::size_t(n) : 0);
    return wide;
  };
  const UINT page = GetOEMCP();
  // "é" is in the Western pages and in UTF-8; an emoji is in no OEM page but UTF-8.
  if (page == 437 || page == 850 || page == CP_UTF8) {
    const auto e = batch_text("é");
    ASSERT_TRUE(e);
    EXPECT_EQ(decoded(*e), L"\u00e9");
    if (page != CP_UTF8) {
      EXPECT_EQ(e->size(), 1u);
    }
  }
  const auto emoji = batch_text("a📩");
  if (page == CP_UTF8) {
    EXPECT_EQ(emoji, "a📩");
  } else {
    EXPECT_FALSE(emoji) << "OEM code page " << page;
  }
}

TEST(WindowsPaths, ProfileFolderLivesInLocalAppDataUnderItsUnicodeName) {
  test::TempDir dir;
  const fs::path work = unicode_folder(dir);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  const std::string profile = "prüfung-" + std::to_string(GetCurrentProcessId());
  {
    std::ofstream out(work / "profile.txt", std::ios::binary);
    out << profile << "\n";
  }
  const fs::path data = open_data_folder().path();
  fs::current_path(before);

  // The known folder as the environment of the process names it, read wide.
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(fs::equivalent(data.parent_path(), fs::path(local)))
      << path_utf8(data) << " is not in " << path_utf8(fs::path(local));
  EXPECT_EQ(path_utf8(data.filename()), "quillnest-cli-" + profile);
  EXPECT_TRUE(fs::is_directory(data));
  fs::remove_all(data);
}

TEST(WindowsConsole, NulDeviceIsNotATerminal) {
  // The C library's _isatty() says yes for NUL; output sent there must not
  // get colour or a progress bar.
  const HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, nul));
  const bool terminal = stdout_is_terminal();
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(nul);
  EXPECT_FALSE(terminal);
}

}  // namespace
}  // namespace qn
