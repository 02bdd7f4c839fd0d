// The interactive line editor: history, and an external printer through which
// other threads print above the prompt without destroying the typed line.
// On a terminal it is GNU readline's callback interface; otherwise lines are
// read plainly, with the prompt still written to standard output.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/line_keys.h"

namespace qn {

class ExternalPrinter {
 public:
  virtual ~ExternalPrinter() = default;
  // Shows `text` (which ends in a line feed) above the prompt and redraws the
  // prompt and the partly typed line. Safe to call from any thread.
  virtual void print(const std::string& text) = 0;
  // Sounds the terminal's bell (the BEL character on standard output, which
  // moves nothing on the screen). Safe to call from any thread.
  virtual void bell();
};

class LineEditor {
 public:
  enum class ReadStatus { Line, EndOfInput, Interrupted, Error };
  struct ReadResult {
    ReadStatus status = ReadStatus::Error;
    // Without the line feed; set when status == Line, and for Interrupted the
    // text that was abandoned (kept for the history, so a draft is not lost).
    std::string line;
    std::string error;  // set when status == Error
  };

  virtual ~LineEditor() = default;

  // Chooses the terminal or the plain editor by whether standard input is a
  // terminal. Returns nullptr (with `error` set) when it cannot be created.
  static std::unique_ptr<LineEditor> create(std::string& error);

  virtual ReadResult read_line(const std::string& prompt) = 0;

  // In-memory history: at most 100 entries, no adjacent duplicates.
  virtual void add_history(const std::string& entry) = 0;
  virtual void clear_history() = 0;
  // The "#V2" history file, locked while read or written. save_history writes
  // only when an entry was added since the last load or clear.
  [[nodiscard]] virtual bool load_history(const std::filesystem::path& file) = 0;
  [[nodiscard]] virtual bool save_history(const std::filesystem::path& file) = 0;

  virtual std::shared_ptr<ExternalPrinter> create_external_printer(std::string& error) = 0;

  // What Tab completes the word before the cursor with (a terminal editor
  // only); called on the reading thread while a line is read.
  virtual void set_completer(Completer completer) = 0;
};

}  // namespace qn
