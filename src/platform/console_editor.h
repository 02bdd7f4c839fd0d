// The editor used on a Windows console: key events read with
// ReadConsoleInputW, the line drawn with VT sequences, and a wake-up event so
// that text printed by other threads is shown above the prompt while a line
// is being typed. The key handling itself is portable (line_keys.h).
#pragma once

#include <memory>
#include <string>

#include "platform/editor_base.h"

namespace qn {

class ConsoleEditor : public EditorBase {
 public:
  // Fails (nullptr, `error` set) when another instance exists or the wake-up
  // event cannot be made. Standard input must be a console.
  static std::unique_ptr<ConsoleEditor> create(std::string& error);
  ~ConsoleEditor() override;

  // Ctrl-D (or Ctrl-Z) on an empty line ends input; Ctrl-C, and Ctrl-Break,
  // abandon the line and report Interrupted. The console's input mode and
  // Ctrl handlers are as before once read_line returns.
  ReadResult read_line(const std::string& prompt) override;
  std::shared_ptr<ExternalPrinter> create_external_printer(std::string& error) override;

  struct Impl;

 private:
  explicit ConsoleEditor(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the printers
};

}  // namespace qn
