// The console editor's key handling, kept free of console calls so that it
// runs (and is tested) on every platform: key events from the console become
// KeyEvents, a KeyEvent changes the line being typed, and the line is drawn
// with VT sequences. The Windows editor only reads events and writes text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

enum class Key {
  Char,        // insert KeyEvent::ch
  Left,
  Right,
  Home,
  End,
  Backspace,
  Delete,
  Up,          // older history entry
  Down,        // newer history entry, then the line typed before browsing
  KillLine,    // Ctrl-U: drop everything before the cursor
  KillToEnd,   // Ctrl-K: drop everything from the cursor on
  KillWord,    // Ctrl-W, Ctrl-Backspace: drop the word before the cursor
  WordLeft,    // Ctrl-Left: to the start of this or the previous word
  WordRight,   // Ctrl-Right: to the end of this or the next word
  Enter,
  Interrupt,   // Ctrl-C
  EndOfInput,  // Ctrl-D (and Ctrl-Z, the console's own end-of-input key)
  Complete,    // Tab
};

struct KeyEvent {
  Key key = Key::Char;
  char32_t ch = 0;
};

// The line being typed: Unicode scalar values, so that the cursor moves by
// whole characters, and the history entry shown while browsing.
struct LineState {
  static constexpr std::size_t kNotBrowsing = static_cast<std::size_t>(-1);

  std::u32string text;
  std::size_t cursor = 0;              // 0..text.size()
  std::size_t history_pos = kNotBrowsing;  // index into the history shown
  std::u32string draft;                // the typed line, kept while browsing
};

enum class KeyOutcome {
  Unchanged,   // nothing to redraw (a key at the line's edge, say)
  Edited,      // the line or the cursor changed: redraw
  Accept,      // Enter: the line is done
  Interrupt,   // abandon the line
  EndOfInput,  // no more input
  Complete,    // the editor completes the word before the cursor
};

// Applies one key. `history` is oldest first, as the editor keeps it. Ctrl-D
// ends input only on an empty line and deletes the character under the cursor
// otherwise; Ctrl-C abandons whatever is typed. Words are runs of characters
// other than spaces and tabs, as a shell line's words are.
KeyOutcome apply_key(LineState& state, const KeyEvent& event,
                     const std::deque<std::string>& history);

// What the console reports for a key press, reduced to what matters here.
struct ConsoleKey {
  std::uint16_t virtual_key = 0;  // the console's virtual-key code
  char16_t unit = 0;              // the UTF-16 unit typed, 0 for none
  bool control = false;           // a Ctrl key was held (Ctrl-Left moves by words)
};

// Turns console key presses into KeyEvents. Characters outside the BMP arrive
// as two presses (a surrogate pair), so the decoder keeps the first half
// until the second comes; a half without its partner becomes U+FFFD.
class ConsoleKeyDecoder {
 public:
  // The events for one key press: none (a key the editor ignores, the first
  // half of a pair, a control character), one, or two when a half without
  // its partner is followed by an ordinary key, which is not lost with it.
  std::vector<KeyEvent> decode(const ConsoleKey& key);

 private:
  static std::optional<KeyEvent> decode_plain(const ConsoleKey& key);
  char16_t pending_high_ = 0;
};

// The prompt and the line as one row shows them, split at the cursor. Typed
// text and recalled history pass through screen_safe first. With the
// console's width in `columns` (0: unknown, or the whole line is wanted), a
// line that would not fit in one row is cut to a window around the cursor.
struct LineRow {
  std::string head;  // the prompt and the text before the cursor
  std::string tail;  // the text from the cursor on
};
LineRow render_row(std::string_view prompt, const LineState& state, int columns);

// Columns a character takes on the console: 2 for wide East Asian characters
// and emoji, 0 for combining marks and zero-width characters, 1 otherwise.
int char_columns(char32_t ch);

// The full words that may stand where `word` is typed after `before` (both
// UTF-8): command names, chat names, ids. Supplied by the program.
using Completer = std::function<std::vector<std::string>(const std::string& before,
                                                         const std::string& word)>;

// Completes the word before the cursor: a single candidate replaces it,
// followed by a blank; several extend it to the longest beginning they share.
// False when nothing changed.
bool complete_word(LineState& state, const Completer& completer);

std::u32string utf8_to_u32(std::string_view text);  // ill-formed bytes become U+FFFD
std::string u32_to_utf8(std::u32string_view text);

}  // namespace qn
