// The history file format and the rules of the in-memory history.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/history.h"
#include "platform/history_file.h"
#include "platform/plain_editor.h"
#include "temp_dir.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Reads without taking any lock, so it also works while a test holds one. A file that cannot be
// opened reads as empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream closes on return, so the text is in the file before the
// caller goes on.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class TempDir : public ::testing::Test {
 protected:
  // Must stay declared before dir_, which is initialised from it.
  test::TempDir tmp_;
  fs::path dir_ = tmp_.root();
};

TEST(HistoryFormat, Decode) {
  struct Case {
    const char* name;
    std::string text;
    Lines entries;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"header only", "#V2\n", {}},
      {"escapes undone", "#V2\na\\\\b\nline1\\nline2\n", {"a\\b", "line1\nline2"}},
      {"final line without line feed", "#V2\none\ntwo", {"one", "two"}},
      {"stray backslashes kept", "#V2\n\\x\nend\\\n", {"\\x", "end\\"}},
      // Without the exact header every line is an entry, unchanged.
      {"old format", "/help\nhi \\n there\n", {"/help", "hi \\n there"}},
      {"header with trailing blank is old format", "#V2 \n/chats\n", {"#V2 ", "/chats"}},
      {"header not first", "/chats\n#V2\n", {"/chats", "#V2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_history(c.text), c.entries) << c.name;
}

TEST(HistoryFormat, EncodeEscapesAndRoundTrips) {
  // The entries that could be misread: a backslash followed by the letter n must not come back as
  // a line feed, and "#V2" is a header only on the first line, so as an entry it needs no escape.
  const Lines entries = {"plain", "back\\slash", "two\nlines", "\\n literally", "trailing\\",
                         "\\\\\n\n", "#V2", "📩 Привет ╔═╗"};
  const std::string text = encode_history(entries);
  // Backslashes are doubled and line feeds become a backslash and an n. The entry of two
  // backslashes and two line feeds is therefore written as four backslashes and two such pairs.
  EXPECT_EQ(text,
            "#V2\nplain\nback\\\\slash\ntwo\\nlines\n\\\\n literally\ntrailing\\\\\n"
            "\\\\\\\\\\n\\n\n#V2\n📩 Привет ╔═╗\n");
  EXPECT_EQ(decode_history(text), entries);
}

TEST(History, SkipsAdjacentDuplicatesOnly) {
  History h;
  EXPECT_TRUE(h.add("a"));
  EXPECT_FALSE(h.add("a"));
  EXPECT_TRUE(h.add("b"));
  // Accepted although "a" is already stored: only the newest entry, now "b", is compared.
  EXPECT_TRUE(h.add("a"));
  EXPECT_EQ(Lines(h.entries().begin(), h.entries().end()), (Lines{"a", "b", "a"}));
}

TEST(History, KeepsTheNewestHundred) {
  History h;
  // Of the entries 0 to 129 the oldest 30 are dropped, which leaves "cmd 30" at the front.
  for (int i = 0; i < 130; ++i) h.add("cmd " + std::to_string(i));
  ASSERT_EQ(h.entries().size(), 100u);
  EXPECT_EQ(h.entries().front(), "cmd 30");
  EXPECT_EQ(h.entries().back(), "cmd 129");

  Lines loaded;
  for (int i = 0; i < 150; ++i) loaded.push_back("old " + std::to_string(i));
  // Replacing applies the same limit, so 50 of the 150 lines go. It also forgets the earlier
  // additions, which is why added_since_load() is false below.
  h.replace(loaded);
  ASSERT_EQ(h.entries().size(), 100u);
  EXPECT_EQ(h.entries().front(), "old 50");
  EXPECT_FALSE(h.added_since_load());
}

using HistoryFile = TempDir;

TEST_F(HistoryFile, OldFileIsRewrittenWithHeaderOnlyAfterAnAddition) {
  const fs::path file = dir_ / "history.txt";
  const std::string old = "/help\nback\\slash\n/help\n";
  spit(file, old);

  PlainEditor ed(stdin, stdout);
  ASSERT_TRUE(ed.load_history(file));
  // Without a header the single backslash is plain text, and the two "/help" entries stay because
  // they are not adjacent.
  EXPECT_EQ(Lines(ed.history().entries().begin(), ed.history().entries().end()),
            (Lines{"/help", "back\\slash", "/help"}));

  // Nothing added since the load: the file is left exactly as it was.
  EXPECT_TRUE(ed.save_history(file));
  EXPECT_EQ(slurp(file), old);

  ed.add_history("/help");  // same as the newest entry: not an addition
  EXPECT_TRUE(ed.save_history(file));
  EXPECT_EQ(slurp(file), old);

  ed.add_history("two\nlines");
  ASSERT_TRUE(ed.save_history(file));
  // The rewrite converts the old entries too: under the header a single backslash would be read as
  // the start of an escape, so it is doubled.
  EXPECT_EQ(slurp(file), "#V2\n/help\nback\\\\slash\n/help\ntwo\\nlines\n");

  PlainEditor again(stdin, stdout);
  ASSERT_TRUE(again.load_history(file));
  EXPECT_EQ(again.history().entries().back(), "two\nlines");
}

TEST_F(HistoryFile, ClearMeansNothingToWrite) {
  const fs::path file = dir_ / "history.txt";
  PlainEditor ed(stdin, stdout);
  ed.add_history("before reset");
  ed.clear_history();
  // Clearing also drops the pending addition, so the save succeeds without creating a file.
  EXPECT_TRUE(ed.save_history(file));
  EXPECT_FALSE(fs::exists(file));

  ed.add_history("after reset");
  ASSERT_TRUE(ed.save_history(file));
  EXPECT_EQ(slurp(file), "#V2\nafter reset\n");
  // Only the owner may read or write the file that the save created.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HistoryFile, ShorterHistoryTruncatesTheFile) {
  const fs::path file = dir_ / "history.txt";
  // Far longer than the 10 bytes saved below, so any remainder of the old content would show up
  // after them.
  spit(file, "#V2\n" + std::string(5000, 'x') + "\n");
  PlainEditor ed(stdin, stdout);
  ed.add_history("short");
  ASSERT_TRUE(ed.save_history(file));
  EXPECT_EQ(slurp(file), "#V2\nshort\n");
}

TEST_F(HistoryFile, FailuresAreReported) {
  PlainEditor ed(stdin, stdout);
  ed.add_history("kept");
  EXPECT_FALSE(ed.load_history(dir_ / "missing.txt"));
  EXPECT_FALSE(ed.save_history(dir_ / "no-such-dir" / "history.txt"));
  // A failed load leaves the in-memory history alone.
  EXPECT_EQ(ed.history().entries().size(), 1u);
}

// True once the kernel lists a process waiting for an flock on `file`.
bool someone_waits_for_lock(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  // The inode ends the device field in /proc/locks. The colon and the space around it keep 12 from
  // matching 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    // The kernel marks a waiting request with "->"; the line of the lock's holder has no such
    // mark.
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  }
  return false;
}

TEST_F(HistoryFile, ReaderAndWriterWaitForTheLock) {
  const fs::path file = dir_ / "history.txt";
  spit(file, "#V2\nfrom before\n");
  // An flock belongs to the open file description, so this descriptor blocks the editor's own one
  // even within the same process.
  int holder = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  PlainEditor ed(stdin, stdout);
  ed.add_history("saved");
  // Written by the thread and read only after join(), so it needs no atomic.
  bool saved = false;
  std::thread writer([&] { saved = ed.save_history(file); });
  // Both waiting loops share this limit, so a lock that is never requested fails the test instead
  // of hanging it here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!someone_waits_for_lock(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(someone_waits_for_lock(file));
  EXPECT_EQ(slurp(file), "#V2\nfrom before\n");  // untouched while we hold the lock
  ASSERT_EQ(::flock(holder, LOCK_UN), 0);
  writer.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(slurp(file), "#V2\nsaved\n");

  // Can be taken again only because the finished save has released its lock.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  PlainEditor reader(stdin, stdout);
  bool loaded = false;
  std::thread loader([&] { loaded = reader.load_history(file); });
  while (!someone_waits_for_lock(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(someone_waits_for_lock(file));
  ASSERT_EQ(::flock(holder, LOCK_UN), 0);
  loader.join();
  ::close(holder);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(reader.history().entries().size(), 1u);
}

}  // namespace
}  // namespace qn
