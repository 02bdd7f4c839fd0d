// The console editor's key handling: what each key does to the typed line,
// history browsing, how console key presses are decoded, and how the line is
// drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/line_keys.h"

namespace qn {
namespace {

KeyEvent ch(char32_t c) { return KeyEvent{Key::Char, c}; }
KeyEvent k(Key key) { return KeyEvent{key}; }

struct EditCase {
  const char* name;
  const char* start;  // UTF-8
  std::size_t cursor;
  std::vector<KeyEvent> keys;
  const char* text;  // UTF-8, after the keys
  std::size_t cursor_after;
  KeyOutcome last;
};

TEST(LineKeys, EditingKeys) {
  const std::deque<std::string> no_history;
  const std::vector<EditCase> cases = {
      {"insert in the middle", "ac", 1, {ch(U'b')}, "abc", 2, KeyOutcome::Edited},
      {"insert beyond the BMP", "", 0, {ch(U'📩'), ch(U'x')}, "📩x", 2, KeyOutcome::Edited},
      {"left stops at the start", "ab", 1, {k(Key::Left), k(Key::Left)}, "ab", 0,
       KeyOutcome::Unchanged},
      {"right stops at the end", "ab", 1, {k(Key::Right), k(Key::Right)}, "ab", 2,
       KeyOutcome::Unchanged},
      {"left moves by whole characters", "Привет", 6, {k(Key::Left), ch(U'!')}, "Приве!т", 6,
       KeyOutcome::Edited},
      {"home and end", "abc", 1, {k(Key::Home), ch(U'<'), k(Key::End), ch(U'>')}, "<abc>", 5,
       KeyOutcome::Edited},
      {"backspace before the cursor", "abc", 2, {k(Key::Backspace)}, "ac", 1, KeyOutcome::Edited},
      {"backspace at the start", "abc", 0, {k(Key::Backspace)}, "abc", 0, KeyOutcome::Unchanged},
      {"delete under the cursor", "abc", 1, {k(Key::Delete)}, "ac", 1, KeyOutcome::Edited},
      {"delete at the end", "abc", 3, {k(Key::Delete)}, "abc", 3, KeyOutcome::Unchanged},
      {"kill before the cursor", "hello world", 6, {k(Key::KillLine)}, "world", 0,
       KeyOutcome::Edited},
      {"kill from the cursor on", "hello world", 5, {k(Key::KillToEnd)}, "hello", 5,
       KeyOutcome::Edited},
      {"kill to the end at the end", "hello", 5, {k(Key::KillToEnd)}, "hello", 5,
       KeyOutcome::Unchanged},
      {"kill the word before, with the blanks after it", "say  hi  there", 9,
       {k(Key::KillWord)}, "say  there", 5, KeyOutcome::Edited},
      {"kill the start of the word the cursor is in", "say hello", 6, {k(Key::KillWord)},
       "say llo", 4, KeyOutcome::Edited},
      {"kill words down to the start", "  one two", 9,
       {k(Key::KillWord), k(Key::KillWord), k(Key::KillWord), k(Key::KillWord)}, "", 0, KeyOutcome::Unchanged},
      {"word left over blanks to the word's start", "one  two three", 9,
       {k(Key::WordLeft)}, "one  two three", 5, KeyOutcome::Edited},
      {"word left from inside a word", "один два", 7, {k(Key::WordLeft)}, "один два", 5,
       KeyOutcome::Edited},
      {"word left stops at the start", "one two", 2, {k(Key::WordLeft), k(Key::WordLeft)},
       "one two", 0, KeyOutcome::Unchanged},
      {"word right to the end of the next word", "one  two three", 3, {k(Key::WordRight)},
       "one  two three", 8, KeyOutcome::Edited},
      {"word right stops at the end", "one two ", 4,
       {k(Key::WordRight), k(Key::WordRight), k(Key::WordRight)},
       "one two ", 8, KeyOutcome::Unchanged},
      {"insert after moving by words", "a b c", 5,
       {k(Key::WordLeft), k(Key::WordLeft), ch(U'_')}, "a _b c", 3, KeyOutcome::Edited},
      {"Ctrl-D inside a line deletes", "abc", 0, {k(Key::EndOfInput)}, "bc", 0,
       KeyOutcome::Edited},
      {"Ctrl-D at the end of a line does nothing", "abc", 3, {k(Key::EndOfInput)}, "abc", 3,
       KeyOutcome::Unchanged},
      {"Ctrl-D on an empty line ends input", "", 0, {k(Key::EndOfInput)}, "", 0,
       KeyOutcome::EndOfInput},
      {"Ctrl-C abandons", "abc", 1, {k(Key::Interrupt)}, "abc", 1, KeyOutcome::Interrupt},
      {"Enter accepts", "abc", 1, {k(Key::Enter)}, "abc", 1, KeyOutcome::Accept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineState s;
    s.text = utf8_to_u32(c.start);
    s.cursor = c.cursor;
    KeyOutcome last = KeyOutcome::Unchanged;
    for (const auto& e : c.keys) last = apply_key(s, e, no_history);
    EXPECT_EQ(u32_to_utf8(s.text), c.text);
    EXPECT_EQ(s.cursor, c.cursor_after);
    EXPECT_EQ(last, c.last);
  }
}

TEST(LineKeys, HistoryBrowsingKeepsTheDraftAndTheHistory) {
  const std::deque<std::string> history = {"first", "second"};
  LineState s;
  apply_key(s, ch(U'd'), history);
  EXPECT_EQ(apply_key(s, k(Key::Down), history), KeyOutcome::Unchanged);  // nothing newer

  EXPECT_EQ(apply_key(s, k(Key::Up), history), KeyOutcome::Edited);
  EXPECT_EQ(u32_to_utf8(s.text), "second");
  EXPECT_EQ(s.cursor, 6u);
  apply_key(s, k(Key::Up), history);
  EXPECT_EQ(u32_to_utf8(s.text), "first");
  EXPECT_EQ(apply_key(s, k(Key::Up), history), KeyOutcome::Unchanged);  // nothing older
  EXPECT_EQ(u32_to_utf8(s.text), "first");

  apply_key(s, k(Key::Down), history);
  EXPECT_EQ(u32_to_utf8(s.text), "second");
  apply_key(s, k(Key::Down), history);
  EXPECT_EQ(u32_to_utf8(s.text), "d");  // the draft comes back

  // An edited entry is a new line; Up starts again from the newest entry
  // and Down returns to the edited text.
  apply_key(s, k(Key::Up), history);
  apply_key(s, ch(U'!'), history);
  EXPECT_EQ(u32_to_utf8(s.text), "second!");
  apply_key(s, k(Key::Up), history);
  EXPECT_EQ(u32_to_utf8(s.text), "second");
  apply_key(s, k(Key::Down), history);
  EXPECT_EQ(u32_to_utf8(s.text), "second!");
  EXPECT_EQ(history, (std::deque<std::string>{"first", "second"}));

  // With no history the keys do nothing.
  LineState empty;
  EXPECT_EQ(apply_key(empty, k(Key::Up), {}), KeyOutcome::Unchanged);
}

TEST(LineKeys, HistoryEntriesWithBadBytesAreReplaced) {
  const std::deque<std::string> history = {std::string("a\xFF" "b")};
  LineState s;
  apply_key(s, k(Key::Up), history);
  EXPECT_EQ(s.text, U"a\uFFFDb");
}

TEST(ConsoleKeyDecoder, KeysAndCharacters) {
  struct Case {
    ConsoleKey key;
    std::optional<Key> key_out;
    char32_t ch;
  };
  const std::vector<Case> cases = {
      {{0x25, 0}, Key::Left, 0},       {{0x27, 0}, Key::Right, 0},
      {{0x24, 0}, Key::Home, 0},       {{0x23, 0}, Key::End, 0},
      {{0x26, 0}, Key::Up, 0},         {{0x28, 0}, Key::Down, 0},
      {{0x2E, 0}, Key::Delete, 0},     {{0x08, 8}, Key::Backspace, 0},
      {{0x0D, u'\r'}, Key::Enter, 0},  {{0x43, 3}, Key::Interrupt, 0},
      {{0x44, 4}, Key::EndOfInput, 0},  {{0x5A, 0x1A}, Key::EndOfInput, 0},
      {{0x55, 0x15}, Key::KillLine, 0}, {{0x41, u'a'}, Key::Char, U'a'},
      {{0x4B, 0x0B}, Key::KillToEnd, 0},  {{0x57, 0x17}, Key::KillWord, 0},
      {{0x25, 0, true}, Key::WordLeft, 0}, {{0x27, 0, true}, Key::WordRight, 0},
      {{0x08, 0x7F, true}, Key::KillWord, 0},  // Ctrl-Backspace
      {{0x48, 0x08, true}, Key::Backspace, 0},  // Ctrl-H
      {{0x26, 0, true}, Key::Up, 0},          // Ctrl changes only what it names
      {{0x00, u'П'}, Key::Char, U'П'},
      {{0x10, 0}, std::nullopt, 0},    // Shift alone
      {{0x09, u'\t'}, Key::Complete, 0},  // Tab completes; it is never echoed
      {{0x1B, 0x1B}, std::nullopt, 0},   // Escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vk " << c.key.virtual_key << " unit " << int(c.key.unit));
    ConsoleKeyDecoder d;
    const auto events = d.decode(c.key);
    ASSERT_EQ(events.size(), c.key_out ? 1u : 0u);
    if (events.empty()) continue;
    EXPECT_EQ(events[0].key, *c.key_out);
    if (c.key_out == Key::Char) {
      EXPECT_EQ(events[0].ch, c.ch);
    }
  }
}

TEST(ConsoleKeyDecoder, SurrogatePairs) {
  ConsoleKeyDecoder d;
  const auto chars = [&d](ConsoleKey key) {
    std::u32string out;
    for (const auto& e : d.decode(key)) out += e.key == Key::Char ? e.ch : U'#';
    return out;
  };
  // U+1F4E9 arrives as D83D DCE9.
  EXPECT_EQ(chars({0, 0xD83D}), U"");
  EXPECT_EQ(chars({0, 0xDCE9}), U"📩");

  // A lone low half, and a high half followed by another high half or by an
  // ordinary key, become U+FFFD rather than an ill-formed scalar value; the
  // key that follows is kept.
  EXPECT_EQ(chars({0, 0xDCE9}), U"\uFFFD");
  EXPECT_EQ(chars({0, 0xD83D}), U"");
  EXPECT_EQ(chars({0, 0xD83D}), U"\uFFFD");
  EXPECT_EQ(chars({0x41, u'a'}), U"\uFFFDa");
  EXPECT_EQ(chars({0, 0xD83D}), U"");
  EXPECT_EQ(chars({0x0D, u'\r'}), U"\uFFFD#");  // Enter survives
  EXPECT_EQ(chars({0x41, u'a'}), U"a");
}

TEST(LineKeys, RenderRow) {
  LineState s;
  s.text = U"ab漢📩c";
  s.cursor = 2;
  LineRow row = render_row("> ", s, 0);
  EXPECT_EQ(row.head, "> ab");
  EXPECT_EQ(row.tail, "漢📩c");
  s.cursor = s.text.size();
  row = render_row("> ", s, 80);
  EXPECT_EQ(row.head, "> ab漢📩c");
  EXPECT_EQ(row.tail, "");

  // A recalled entry with an escape sequence or a line feed is shown, not
  // acted on, one character for each.
  s.text = U"a\x1b[2Jb\nc";
  s.cursor = 1;
  row = render_row("> ", s, 0);
  EXPECT_EQ(row.head, "> a");
  EXPECT_EQ(utf8_to_u32(row.tail).size(), 7u);
  EXPECT_EQ(row.tail.find('\x1b'), std::string::npos);
  EXPECT_EQ(row.tail.find('\n'), std::string::npos);
}

int columns_of(std::string_view text) {
  int n = 0;
  for (const char32_t c : utf8_to_u32(text)) n += char_columns(c);
  return n;
}

TEST(LineKeys, ALineWiderThanTheConsoleIsAWindowAroundTheCursor) {
  // Narrow ASCII, wide characters that can straddle the window's edge, and a
  // zero-width mark; every cursor position of each, at several widths.
  const std::u32string texts[] = {
      U"the quick brown fox jumps over the lazy dog and keeps on running",
      U"漢字かなカナ日本語中文한국어ab東西南北📩📨📧春夏秋冬",
      U"mixed 漢字 and e\u0301 marks, 📩 then a long ASCII tail to scroll",
  };
  for (const int columns : {12, 20, 33, 80}) {
    for (const auto& text : texts) {
      const std::string whole = u32_to_utf8(text);
      const bool fits = 2 + columns_of(whole) <= columns - 1;
      std::size_t previous_start = 0;
      for (std::size_t cursor = 0; cursor <= text.size(); ++cursor) {
        SCOPED_TRACE("columns " + std::to_string(columns) + ", cursor " + std::to_string(cursor));
        LineState s;
        s.text = text;
        s.cursor = cursor;
        const LineRow row = render_row("> ", s, columns);
        ASSERT_EQ(row.head.substr(0, 2), "> ");
        const std::u32string before = utf8_to_u32(row.head.substr(2));
        const std::u32string after = utf8_to_u32(row.tail);
        // Never wider than the row minus its last column.
        EXPECT_LE(2 + columns_of(row.head.substr(2)) + columns_of(row.tail), columns - 1);
        // A contiguous piece of the line, split exactly at the cursor.
        // Searched from the last window's start: the window never moves back
        // while the cursor moves right.
        const std::size_t start = text.find(before + after, previous_start);
        ASSERT_NE(start, std::u32string::npos);
        EXPECT_EQ(start + before.size(), cursor);
        if (fits) {
          EXPECT_EQ(before + after, text);
        }
        previous_start = start;
      }
    }
  }
}

TEST(LineKeys, ALongPromptKeepsAtMostHalfTheRow) {
  LineState s;
  s.text = U"hello there, this line is long enough to need the window";
  s.cursor = 0;
  const std::string name = "a chat name far too long for the console row";
  LineRow row = render_row(name + "> ", s, 30);
  EXPECT_EQ(row.head, "a chat name fa");
  EXPECT_EQ(row.tail, "hello there, th");
  // Fitting lines keep their whole prompt.
  s.text = U"hi";
  row = render_row(name + "> ", s, 80);
  EXPECT_EQ(row.head, name + "> ");
  EXPECT_EQ(row.tail, "hi");
}

}  // namespace
}  // namespace qn
