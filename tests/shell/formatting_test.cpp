// Rows of /chats and /history, and the changelog block of /update.
#include <gtest/gtest.h>

#include "shell/commands/commands_local.h"
#include "shell/commands/dispatcher.h"
#include "shell/commands/update_command.h"

namespace qn {
namespace {

// Each row starts with two spaces, then the key padded to 10 columns, a space, and the name padded
// to 20. A value wider than its column is printed whole and pushes the rest of the row to the
// right.
TEST(ChatRow, PadsByCharactersNeverCutsAndMarksTheOpenChat) {
  EXPECT_EQ(format_chat_row("0123456789abcdef", ChatEntry{"Bob", "pk", "hi there", 3}, false),
            "  0123456789abcdef Bob                  | hi there | 3\n");
  // Short key padded to 10; a Cyrillic name padded by characters, not bytes.
  EXPECT_EQ(format_chat_row("abc", ChatEntry{"Иван", "pk", "", 0}, true),
            "  abc        Иван                 |  | 0 ◀\n");
  // With 25 characters the name overruns its 20 columns and gets no padding. The count is the
  // largest 32-bit unsigned value, which a signed conversion would print as -1.
  const std::string long_name(25, 'n');
  EXPECT_EQ(format_chat_row("k", ChatEntry{long_name, "pk", "x", 4294967295u}, false),
            "  k          " + long_name + " | x | 4294967295\n");
}

TEST(HistoryRow, ShowsUtcClockAndDirection) {
  struct Case {
    std::int64_t ts;
    bool outgoing;
    std::string want;
  } cases[] = {
      {0, true, "  → [00:00] t\n"},
      {1'700'000'000'000, false, "  ← [22:13] t\n"},   // 2023-11-14 22:13:20 UTC
      {(25 * 3600 + 61) * 1000LL, true, "  → [01:01] t\n"},
      {59'999, false, "  ← [00:00] t\n"},
      {-60'000, true, "  → [23:59] t\n"},              // a minute before the epoch
  };
  // The clock is time modulo one day, rounded down to the minute: 90061 seconds is 25:01:01 and
  // shows 01:01. Times before the epoch must round down too, since a plain remainder of -60
  // seconds would be negative instead of 23:59.
  for (const auto& c : cases) {
    EXPECT_EQ(format_history_row(StoredMessage{"id", "t", c.ts, c.outgoing}), c.want) << c.ts;
  }
}

TEST(HistoryBlock, ListsEveryMessageInStoredOrderWithTheDateWhereItChanges) {
  ::testing::internal::CaptureStdout();
  // The second message is older than the first and still comes second, because the list is not
  // sorted by time. 86'400'000 ms is one day, so the third message opens a new date.
  print_history({StoredMessage{"1", "first", 60'000, true}, StoredMessage{"2", "second", 0, false},
                 StoredMessage{"3", "next day", 86'400'000 + 120'000, false},
                 StoredMessage{"4", "same day", 86'400'000 + 180'000, true}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nMessage history:\n  ── 1970-01-01 ──\n  → [00:01] first\n  ← [00:00] second\n"
            "  ── 1970-01-02 ──\n  ← [00:02] next day\n  → [00:03] same day\n\n");
}

TEST(HistoryBlock, TheLastNSayHowManyAreLeftOut) {
  std::vector<StoredMessage> messages;
  for (int i = 0; i < 5; ++i) messages.push_back({std::to_string(i), "m" + std::to_string(i), i * 60'000, false});
  ::testing::internal::CaptureStdout();
  // With 2 of 5 shown, 3 are counted as earlier. The date line still comes before the first
  // message shown.
  print_history(messages, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nMessage history:\n  … 3 earlier (/history 5 shows all)\n  ── 1970-01-01 ──\n"
            "  ← [00:03] m3\n  ← [00:04] m4\n\n");
  ::testing::internal::CaptureStdout();
  print_history(messages, 5);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("earlier"), std::string::npos);
}

TEST(HistoryCount, PositiveDecimalOnly) {
  EXPECT_EQ(parse_count("3"), 3u);
  EXPECT_EQ(parse_count("150"), 150u);
  // Ten digits are refused even where the value would fit in 32 bits, and so are digits outside
  // ASCII.
  for (const char* bad : {"", "0", "-1", "3x", " 3", "1234567890", "٣"}) {
    EXPECT_FALSE(parse_count(bad)) << bad;
  }
}

std::string numbered_lines(int n) {
  std::string text;
  // Line feeds go between lines only, so n lines hold n - 1 of them.
  for (int i = 1; i <= n; ++i) text += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  return text;
}

TEST(Changelog, CutAfterTwentyLines) {
  EXPECT_EQ(format_changelog(""), "");
  EXPECT_EQ(format_changelog("one"), "\none\n\n");
  EXPECT_EQ(format_changelog(numbered_lines(20)), "\n" + numbered_lines(20) + "\n\n");
  EXPECT_EQ(format_changelog(numbered_lines(21)),
            "\n" + numbered_lines(20) + "\n... (1 more lines omitted)\n\n");
  EXPECT_EQ(format_changelog(numbered_lines(25)),
            "\n" + numbered_lines(20) + "\n... (5 more lines omitted)\n\n");
  // A final line feed ends in an empty last line, which counts.
  EXPECT_EQ(format_changelog(numbered_lines(19) + "\n"), "\n" + numbered_lines(19) + "\n\n\n");
  // The twenty lines and the empty last one make 21, so one is reported as omitted.
  EXPECT_EQ(format_changelog(numbered_lines(20) + "\n"),
            "\n" + numbered_lines(20) + "\n... (1 more lines omitted)\n\n");
}

}  // namespace
}  // namespace qn
