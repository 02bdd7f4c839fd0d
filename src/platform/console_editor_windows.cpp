#include "platform/console_editor.h"

#include <windows.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "platform/line_keys.h"
#include "platform/standard_stream.h"

namespace qn {
namespace {

// The Ctrl handler runs on a thread of its own; it reaches the one editor's
// wake-up event through these.
std::atomic<bool> g_instance_exists{false};
std::atomic<bool> g_interrupted{false};
std::atomic<HANDLE> g_wake_event{nullptr};

BOOL WINAPI on_ctrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  // Handled: the process stays, and the reading loop abandons the line.
  g_interrupted = true;
  if (HANDLE wake = g_wake_event.load()) SetEvent(wake);
  return TRUE;
}

// Drawing goes through the process's one writer of standard output, which
// hands a console UTF-16 and anything else the bytes.
void write_out(const std::string& text) { write_standard_stream(StandardStream::Out, text); }

// Draws the prompt and the line in the cursor's row with the console's own
// calls: the cursor is placed and the rest of the row blanked by position
// rather than by escape sequences, which some consoles count as printed
// characters and wrap on. Output that is not a console gets the text alone.
class RowPainter {
 public:
  RowPainter() : out_(GetStdHandle(STD_OUTPUT_HANDLE)) {}

  // The prompt and the line as they fit the row now (the width is asked
  // each time: the user may resize the console).
  void draw(const std::string& prompt, const LineState& state) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) {
      const LineRow row = render_row(prompt, state, 0);
      write_out("\r" + row.head + row.tail);
      return;
    }
    const LineRow row = render_row(prompt, state, info.dwSize.X);
    const SHORT y = info.dwCursorPosition.Y;
    SetConsoleCursorPosition(out_, COORD{0, y});
    write_out(row.head);
    const COORD cursor = position();
    write_out(row.tail);
    blank_rest_of_row();
    SetConsoleCursorPosition(out_, cursor);
  }

  // A finished line stays on the screen whole, wrapped by the console, as
  // the record of what was sent, followed by `end` (the line's end, or ^C
  // and the line's end).
  void finish(const std::string& prompt, const LineState& state, const std::string& end) {
    const LineRow row = render_row(prompt, state, 0);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(out_, &info)) {
      SetConsoleCursorPosition(out_, COORD{0, info.dwCursorPosition.Y});
    } else {
      write_out("\r");
    }
    write_out(row.head + row.tail);
    blank_rest_of_row();
    write_out(end);
  }

  // Empties the cursor's row and puts the cursor at its start, where the
  // queued background texts go.
  void clear_row() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) {
      write_out("\r");
      return;
    }
    const COORD start{0, info.dwCursorPosition.Y};
    DWORD written = 0;
    FillConsoleOutputCharacterW(out_, L' ', static_cast<DWORD>(info.dwSize.X), start, &written);
    SetConsoleCursorPosition(out_, start);
  }

 private:
  COORD position() const {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) return COORD{0, 0};
    return info.dwCursorPosition;
  }

  // Blanks from the cursor to the end of its row: what a longer line drawn
  // earlier left there. The cursor stays put.
  void blank_rest_of_row() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) return;
    const SHORT left = static_cast<SHORT>(info.dwSize.X - info.dwCursorPosition.X);
    if (left <= 0) return;
    DWORD written = 0;
    FillConsoleOutputCharacterW(out_, L' ', static_cast<DWORD>(left), info.dwCursorPosition,
                                &written);
  }

  HANDLE out_;
};

// The console's input mode for the duration of one read_line: key by key, no
// echo, Ctrl-C as a key rather than a signal; the old mode comes back after.
class RawInput {
 public:
  explicit RawInput(HANDLE in) : in_(in) {
    if (!GetConsoleMode(in_, &old_)) return;
    saved_ = true;
    DWORD mode = old_ & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                            ENABLE_PROCESSED_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT);
    SetConsoleMode(in_, mode | ENABLE_WINDOW_INPUT);
  }
  ~RawInput() {
    if (saved_) SetConsoleMode(in_, old_);
  }
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

 private:
  HANDLE in_;
  DWORD old_ = 0;
  bool saved_ = false;
};

class CtrlHandlerGuard {
 public:
  CtrlHandlerGuard() { installed_ = SetConsoleCtrlHandler(on_ctrl, TRUE) != 0; }
  ~CtrlHandlerGuard() {
    if (installed_) SetConsoleCtrlHandler(on_ctrl, FALSE);
  }
  CtrlHandlerGuard(const CtrlHandlerGuard&) = delete;
  CtrlHandlerGuard& operator=(const CtrlHandlerGuard&) = delete;
  bool installed() const { return installed_; }

 private:
  bool installed_ = false;
};

std::string last_error_text(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

}  // namespace

// Printers hand their text over here. While a read_line is in progress the
// text is queued and the reading thread is woken to show it above the prompt;
// otherwise it is written straight away, whole, one text at a time.
struct ConsoleEditor::Impl {
  std::mutex mu;
  bool reading = false;
  std::deque<std::string> queue;
  HANDLE wake = nullptr;

  // Owned by the reading thread only.
  HANDLE in = nullptr;
  bool in_read_line = false;
  ConsoleKeyDecoder decoder;
  std::deque<INPUT_RECORD> typed_ahead;  // read past an accepted line

  ~Impl() {
    if (wake) CloseHandle(wake);
  }

  void print(const std::string& text) {
    std::lock_guard lock(mu);
    if (reading) {
      queue.push_back(text);
      SetEvent(wake);
    } else {
      write_out(text);
    }
  }

  // Shows queued texts where the prompt stood, then the prompt and the typed
  // line again below them.
  void show_queued(const std::string& prompt, const LineState& state) {
    std::deque<std::string> items;
    {
      std::lock_guard lock(mu);
      items.swap(queue);
    }
    if (items.empty()) return;
    RowPainter painter;
    painter.clear_row();
    std::string out;
    for (auto& text : items) {
      out += text;
      if (text.empty() || text.back() != '\n') out += '\n';
    }
    write_out(out);
    painter.draw(prompt, state);
  }
};

namespace {

class ConsolePrinter : public ExternalPrinter {
 public:
  explicit ConsolePrinter(std::shared_ptr<ConsoleEditor::Impl> impl) : impl_(std::move(impl)) {}
  void print(const std::string& text) override { impl_->print(text); }

 private:
  std::shared_ptr<ConsoleEditor::Impl> impl_;
};

}  // namespace

std::unique_ptr<ConsoleEditor> ConsoleEditor::create(std::string& error) {
  if (g_instance_exists.exchange(true)) {
    error = "the console line editor is already in use";
    return nullptr;
  }
  auto impl = std::make_shared<Impl>();
  impl->in = GetStdHandle(STD_INPUT_HANDLE);
  impl->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset
  if (!impl->wake) {
    error = last_error_text("creating the wake-up event");
    g_instance_exists = false;
    return nullptr;
  }
  g_wake_event = impl->wake;
  return std::unique_ptr<ConsoleEditor>(new ConsoleEditor(std::move(impl)));
}

ConsoleEditor::ConsoleEditor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConsoleEditor::~ConsoleEditor() {
  g_wake_event = nullptr;
  g_instance_exists = false;
}

std::shared_ptr<ExternalPrinter> ConsoleEditor::create_external_printer(std::string& /*error*/) {
  // Printers may outlive the editor: they keep the channel alive.
  return std::make_shared<ConsolePrinter>(impl_);
}

LineEditor::ReadResult ConsoleEditor::read_line(const std::string& prompt) {
  Impl& im = *impl_;
  ReadResult result;
  if (im.in_read_line) {
    result.error = "read_line is already in progress";
    return result;
  }
  im.in_read_line = true;
  {
    std::lock_guard lock(im.mu);
    im.reading = true;
  }
  g_interrupted = false;

  {
    RawInput raw(im.in);
    CtrlHandlerGuard ctrl;
    LineState state;
    RowPainter painter;
    painter.draw(prompt, state);

    bool done = false;
    while (!done) {
      im.show_queued(prompt, state);
      if (g_interrupted.exchange(false)) {
        state.cursor = state.text.size();
        painter.finish(prompt, state, "^C\r\n");
        result.status = ReadStatus::Interrupted;
        result.line = u32_to_utf8(state.text);
        break;
      }
      if (im.typed_ahead.empty()) {
        const HANDLE handles[2] = {im.in, im.wake};
        const DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0 + 1) continue;
        if (w != WAIT_OBJECT_0) {
          result.status = ReadStatus::Error;
          result.error = last_error_text("waiting for console input");
          break;
        }
        DWORD available = 0;
        if (!GetNumberOfConsoleInputEvents(im.in, &available)) {
          result.status = ReadStatus::Error;
          result.error = last_error_text("GetNumberOfConsoleInputEvents");
          break;
        }
        if (available == 0) continue;
        INPUT_RECORD records[64];
        DWORD count = 0;
        if (!ReadConsoleInputW(im.in, records, 64, &count)) {
          result.status = ReadStatus::Error;
          result.error = last_error_text("ReadConsoleInputW");
          break;
        }
        im.typed_ahead.insert(im.typed_ahead.end(), records, records + count);
      }

      bool redraw = false;
      while (!done && !im.typed_ahead.empty()) {
        const INPUT_RECORD rec = im.typed_ahead.front();
        im.typed_ahead.pop_front();
        if (rec.EventType == WINDOW_BUFFER_SIZE_EVENT) redraw = true;
        if (rec.EventType != KEY_EVENT || !rec.Event.KeyEvent.bKeyDown) continue;
        const KEY_EVENT_RECORD& k = rec.Event.KeyEvent;
        // Ctrl combinations arrive as their control characters (Ctrl-C as 3);
        // only keys without one (Ctrl-Left) need the Ctrl state itself.
        const ConsoleKey key{k.wVirtualKeyCode, static_cast<char16_t>(k.uChar.UnicodeChar),
                             (k.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0};
        // A held key repeats; the count is bounded by the console's WORD.
        const unsigned repeat = k.wRepeatCount == 0 ? 1u : k.wRepeatCount;
        for (unsigned r = 0; r < repeat && !done; ++r) {
          for (const KeyEvent& event : im.decoder.decode(key)) {
            if (done) break;
            switch (apply_key(state, event, history().entries())) {
              case KeyOutcome::Unchanged:
                break;
              case KeyOutcome::Edited:
                redraw = true;
                break;
              case KeyOutcome::Complete:
                if (complete_word(state, completer())) redraw = true;
                break;
              case KeyOutcome::Accept:
                state.cursor = state.text.size();
                painter.finish(prompt, state, "\r\n");
                result.status = ReadStatus::Line;
                result.line = u32_to_utf8(state.text);
                done = true;
                break;
              case KeyOutcome::Interrupt:
                state.cursor = state.text.size();
                painter.finish(prompt, state, "^C\r\n");
                result.status = ReadStatus::Interrupted;
                result.line = u32_to_utf8(state.text);
                done = true;
                break;
              case KeyOutcome::EndOfInput:
                write_out("\r\n");
                result.status = ReadStatus::EndOfInput;
                done = true;
                break;
            }
          }
        }
      }
      if (!done && redraw) painter.draw(prompt, state);
    }
  }

  {
    // Anything that arrived while the line was being finished is shown now,
    // below the accepted line.
    std::lock_guard lock(im.mu);
    im.reading = false;
    for (const auto& text : im.queue) write_out(text);
    im.queue.clear();
  }
  im.in_read_line = false;
  return result;
}

}  // namespace qn
