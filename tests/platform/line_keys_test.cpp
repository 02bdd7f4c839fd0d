// The console editor's key handling: what each key does to the typed line,
// history browsing, how console key presses are decoded, and how the line is
// drawn.
#include <gtest/gtest.h>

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
      {{0x00, u'П'}, Key::Char, U'П'},
      {{0x10, 0}, std::nullopt, 0},    // Shift alone
      {{0x09, u'\t'}, std::nullopt, 0},  // Tab would move the cursor unseen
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

TEST(LineKeys, RenderLine) {
  LineState s;
  s.text = U"ab漢📩c";
  s.cursor = 2;
  // The cursor goes back over the wide characters' two columns each.
  EXPECT_EQ(render_line("> ", s), "\r> ab漢📩c\x1b[K\x1b[5D");
  s.cursor = s.text.size();
  EXPECT_EQ(render_line("> ", s), "\r> ab漢📩c\x1b[K");

  // A recalled entry with an escape sequence or a line feed is shown, not
  // acted on, and keeps one column per character.
  s.text = U"a\x1b[2Jb\nc";
  s.cursor = 1;
  const std::string out = render_line("> ", s);
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 4), "\x1b[7D");
}

}  // namespace
}  // namespace qn
