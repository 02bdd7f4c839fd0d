/*
 * Routes each line to standard output, standard error or nowhere, by one process-wide mode and the
 * line's kind. The mode and the closed flag are atomics, so threads can read them without a lock.
 */
#include "platform/console.h"

#include <atomic>

#include "platform/standard_stream.h"

namespace qn {
namespace {

std::atomic<ConsoleMode> mode{ConsoleMode::Interactive};
std::atomic<bool> protocol_closed{false};

}  // namespace

void set_console_mode(ConsoleMode m) { mode.store(m); }

ConsoleMode console_mode() { return mode.load(); }

bool console_shows(LineKind kind) {
  switch (mode.load()) {
    case ConsoleMode::Interactive:
    case ConsoleMode::JsonVerbose:
      return true;
    case ConsoleMode::Quiet:
    case ConsoleMode::Json:
      return kind == LineKind::Essential;
  }
  // Reached only if the mode holds a value outside the enum; the line is then shown rather than
  // lost.
  return true;
}

void console_out(std::string_view text, LineKind kind) {
  switch (mode.load()) {
    case ConsoleMode::Interactive:
      write_standard_stream(StandardStream::Out, text);
      return;
    case ConsoleMode::Quiet:
      if (kind == LineKind::Essential) write_standard_stream(StandardStream::Out, text);
      return;
    case ConsoleMode::Json:
      return;
    case ConsoleMode::JsonVerbose:
      write_standard_stream(StandardStream::Err, text);
      return;
  }
}

void console_err(std::string_view text, LineKind kind) {
  if (console_shows(kind)) write_standard_stream(StandardStream::Err, text);
}

void console_protocol_line(std::string_view line) {
  // The flag is set on the first failed write and not cleared here, so a later successful write
  // does not hide the failure.
  if (!write_standard_stream(StandardStream::Out, line)) protocol_closed.store(true);
}

bool console_protocol_closed() { return protocol_closed.load(); }

}  // namespace qn
