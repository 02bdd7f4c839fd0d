#include "platform/line_keys.h"

#include "text/screen_text.h"
#include "base/utf8.h"

namespace qn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The console's virtual-key codes for the keys the editor acts on.
constexpr std::uint16_t kVkBack = 0x08;
constexpr std::uint16_t kVkReturn = 0x0D;
constexpr std::uint16_t kVkEnd = 0x23;
constexpr std::uint16_t kVkHome = 0x24;
constexpr std::uint16_t kVkLeft = 0x25;
constexpr std::uint16_t kVkUp = 0x26;
constexpr std::uint16_t kVkRight = 0x27;
constexpr std::uint16_t kVkDown = 0x28;
constexpr std::uint16_t kVkDelete = 0x2E;

void show_history_entry(LineState& s, const std::deque<std::string>& history, std::size_t pos) {
  s.history_pos = pos;
  s.text = pos == history.size() ? s.draft : utf8_to_u32(history[pos]);
  s.cursor = s.text.size();
}

// Editing a recalled entry makes it the line being typed; the history itself
// is never changed.
void stop_browsing(LineState& s) { s.history_pos = LineState::kNotBrowsing; }

bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }

// Where the word before `pos` starts: blanks just before it are passed over.
std::size_t word_start_before(const std::u32string& text, std::size_t pos) {
  while (pos > 0 && is_blank(text[pos - 1])) --pos;
  while (pos > 0 && !is_blank(text[pos - 1])) --pos;
  return pos;
}

// Where the word at or after `pos` ends.
std::size_t word_end_after(const std::u32string& text, std::size_t pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  while (pos < text.size() && !is_blank(text[pos])) ++pos;
  return pos;
}

KeyOutcome move_to(LineState& s, std::size_t pos) {
  if (pos == s.cursor) return KeyOutcome::Unchanged;
  s.cursor = pos;
  return KeyOutcome::Edited;
}

// Drops [from, to) and leaves the cursor at `from`.
KeyOutcome erase_span(LineState& s, std::size_t from, std::size_t to) {
  if (from >= to) return KeyOutcome::Unchanged;
  s.text.erase(from, to - from);
  s.cursor = from;
  stop_browsing(s);
  return KeyOutcome::Edited;
}

}  // namespace

KeyOutcome apply_key(LineState& s, const KeyEvent& e, const std::deque<std::string>& history) {
  if (s.cursor > s.text.size()) s.cursor = s.text.size();
  switch (e.key) {
    case Key::Char:
      s.text.insert(s.cursor++, 1, e.ch);
      stop_browsing(s);
      return KeyOutcome::Edited;
    case Key::Left:
      return move_to(s, s.cursor == 0 ? 0 : s.cursor - 1);
    case Key::Right:
      return move_to(s, s.cursor == s.text.size() ? s.cursor : s.cursor + 1);
    case Key::Home:
      return move_to(s, 0);
    case Key::End:
      return move_to(s, s.text.size());
    case Key::WordLeft:
      return move_to(s, word_start_before(s.text, s.cursor));
    case Key::WordRight:
      return move_to(s, word_end_after(s.text, s.cursor));
    case Key::Backspace:
      return erase_span(s, s.cursor == 0 ? 0 : s.cursor - 1, s.cursor);
    case Key::Delete:
      return erase_span(s, s.cursor, s.cursor == s.text.size() ? s.cursor : s.cursor + 1);
    case Key::KillLine:
      return erase_span(s, 0, s.cursor);
    case Key::KillToEnd:
      return erase_span(s, s.cursor, s.text.size());
    case Key::KillWord:
      return erase_span(s, word_start_before(s.text, s.cursor), s.cursor);
    case Key::Up: {
      const std::size_t pos = s.history_pos == LineState::kNotBrowsing ? history.size() : s.history_pos;
      if (pos == 0 || pos > history.size()) return KeyOutcome::Unchanged;
      if (s.history_pos == LineState::kNotBrowsing) s.draft = s.text;
      show_history_entry(s, history, pos - 1);
      return KeyOutcome::Edited;
    }
    case Key::Down:
      if (s.history_pos == LineState::kNotBrowsing || s.history_pos >= history.size()) {
        return KeyOutcome::Unchanged;
      }
      show_history_entry(s, history, s.history_pos + 1);
      if (s.history_pos == history.size()) stop_browsing(s);
      return KeyOutcome::Edited;
    case Key::Enter:
      return KeyOutcome::Accept;
    case Key::Interrupt:
      return KeyOutcome::Interrupt;
    case Key::Complete:
      return KeyOutcome::Complete;
    case Key::EndOfInput:
      if (s.text.empty()) return KeyOutcome::EndOfInput;
      return erase_span(s, s.cursor, s.cursor == s.text.size() ? s.cursor : s.cursor + 1);
  }
  return KeyOutcome::Unchanged;
}

std::vector<KeyEvent> ConsoleKeyDecoder::decode(const ConsoleKey& key) {
  std::vector<KeyEvent> out;
  const char16_t u = key.unit;
  if (u >= 0xD800 && u <= 0xDBFF) {
    // A high half: wait for its partner. A high half already waiting had none.
    if (pending_high_ != 0) out.push_back(KeyEvent{Key::Char, kReplacement});
    pending_high_ = u;
    return out;
  }
  if (pending_high_ != 0) {
    const char16_t high = pending_high_;
    pending_high_ = 0;
    if (u >= 0xDC00 && u <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
                          (static_cast<char32_t>(u) - 0xDC00);
      out.push_back(KeyEvent{Key::Char, cp});
      return out;
    }
    out.push_back(KeyEvent{Key::Char, kReplacement});  // the half had no partner
  }
  if (u >= 0xDC00 && u <= 0xDFFF) {
    out.push_back(KeyEvent{Key::Char, kReplacement});
  } else if (const auto event = decode_plain(key)) {
    out.push_back(*event);
  }
  return out;
}

std::optional<KeyEvent> ConsoleKeyDecoder::decode_plain(const ConsoleKey& key) {
  const char16_t u = key.unit;

  switch (key.virtual_key) {
    case kVkLeft: return KeyEvent{key.control ? Key::WordLeft : Key::Left};
    case kVkRight: return KeyEvent{key.control ? Key::WordRight : Key::Right};
    case kVkHome: return KeyEvent{Key::Home};
    case kVkEnd: return KeyEvent{Key::End};
    case kVkUp: return KeyEvent{Key::Up};
    case kVkDown: return KeyEvent{Key::Down};
    case kVkDelete: return KeyEvent{Key::Delete};
    case kVkBack: return KeyEvent{key.control ? Key::KillWord : Key::Backspace};
    case kVkReturn: return KeyEvent{Key::Enter};
    default: break;
  }
  switch (u) {
    case 0: return std::nullopt;  // Shift, Alt and other keys without a character
    case 0x01: return KeyEvent{Key::Home};        // Ctrl-A
    case 0x02: return KeyEvent{Key::Left};        // Ctrl-B
    case 0x03: return KeyEvent{Key::Interrupt};   // Ctrl-C
    case 0x04: return KeyEvent{Key::EndOfInput};  // Ctrl-D
    case 0x05: return KeyEvent{Key::End};         // Ctrl-E
    case 0x06: return KeyEvent{Key::Right};       // Ctrl-F
    case 0x08: return KeyEvent{Key::Backspace};   // Ctrl-H
    case 0x09: return KeyEvent{Key::Complete};    // Tab
    case 0x0B: return KeyEvent{Key::KillToEnd};   // Ctrl-K
    case 0x0A:
    case 0x0D: return KeyEvent{Key::Enter};
    case 0x15: return KeyEvent{Key::KillLine};    // Ctrl-U
    case 0x17: return KeyEvent{Key::KillWord};    // Ctrl-W
    case 0x1A: return KeyEvent{Key::EndOfInput};  // Ctrl-Z
    case 0x7F: return KeyEvent{Key::Backspace};
    default: break;
  }
  // Other control characters (Escape included) would move the cursor
  // behind the editor's back if echoed.
  if (u < 0x20) return std::nullopt;
  return KeyEvent{Key::Char, static_cast<char32_t>(u)};
}

bool complete_word(LineState& s, const Completer& completer) {
  if (!completer) return false;
  std::size_t start = s.cursor;
  while (start > 0 && s.text[start - 1] != U' ' && s.text[start - 1] != U'\t') --start;
  const std::string before = u32_to_utf8(std::u32string_view(s.text).substr(0, start));
  const std::u32string typed = s.text.substr(start, s.cursor - start);
  const std::vector<std::string> found = completer(before, u32_to_utf8(typed));
  if (found.empty()) return false;
  std::u32string with = utf8_to_u32(found.front());
  if (found.size() == 1) {
    with += U' ';
  } else {
    for (const std::string& other : found) {
      const std::u32string o = utf8_to_u32(other);
      std::size_t n = 0;
      while (n < with.size() && n < o.size() && with[n] == o[n]) ++n;
      with.resize(n);
    }
    // Candidates may match without regard to case: never shorten what is typed.
    if (with.size() <= typed.size()) return false;
  }
  s.text.replace(start, s.cursor - start, with);
  s.cursor = start + with.size();
  s.history_pos = LineState::kNotBrowsing;
  return true;
}

int char_columns(char32_t c) {
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) ||
      (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x20D0 && c <= 0x20FF)) {
    return 0;
  }
  const bool wide =
      (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
      (c >= 0x3041 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
      (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
      (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

namespace {

int columns_of(std::u32string_view text) {
  int n = 0;
  for (const char32_t c : text) n += char_columns(c);
  return n;
}

// The longest start of `text` that takes at most `limit` columns.
std::u32string_view first_columns(std::u32string_view text, int limit) {
  std::size_t end = 0;
  int used = 0;
  while (end < text.size() && used + char_columns(text[end]) <= limit) {
    used += char_columns(text[end]);
    ++end;
  }
  return text.substr(0, end);
}

}  // namespace

LineRow render_row(std::string_view prompt, const LineState& s, int columns) {
  std::size_t cursor = s.cursor > s.text.size() ? s.text.size() : s.cursor;
  // screen_safe maps each character to one character, so the cursor's index
  // and the columns are counted on what is actually shown.
  std::u32string shown = utf8_to_u32(screen_safe(u32_to_utf8(s.text)));
  std::u32string prompt_shown = utf8_to_u32(prompt);
  // A line wider than the console would wrap, and a redraw from the start of
  // the cursor's row would leave a copy of the wrapped part above. So the row
  // shows a window of the line around the cursor instead, and the last column
  // stays empty (writing into it wraps on some consoles).
  const int usable = columns - 1;
  if (columns > 0 && columns_of(prompt_shown) + columns_of(shown) > usable) {
    // A long chat name in the prompt keeps at most half of the row.
    if (columns_of(prompt_shown) > usable / 2) {
      prompt_shown = std::u32string(first_columns(prompt_shown, usable / 2));
    }
    const int room = usable - columns_of(prompt_shown);
    if (room >= 2) {
      // The window moves by half its width, so the text stays put while the
      // cursor moves within it.
      const int cursor_column = columns_of(std::u32string_view(shown).substr(0, cursor));
      const int half = room / 2;
      const int start_column = cursor_column < room ? 0 : ((cursor_column - room) / half + 1) * half;
      std::size_t first = 0;
      for (int column = 0; first < shown.size() && column < start_column; ++first) {
        column += char_columns(shown[first]);
      }
      const std::u32string_view window = first_columns(std::u32string_view(shown).substr(first), room);
      shown = std::u32string(window);
      cursor -= first;
    }
  }
  LineRow row;
  row.head = u32_to_utf8(prompt_shown) + u32_to_utf8(std::u32string_view(shown).substr(0, cursor));
  row.tail = u32_to_utf8(std::u32string_view(shown).substr(cursor));
  return row;
}

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8_decode(text, pos, cp);
    if (n == 0) {
      out.push_back(kReplacement);
      ++pos;
    } else {
      out.push_back(cp);
      pos += n;
    }
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) utf8_append(c, out);
  return out;
}

}  // namespace qn
