#include "text/console.h"

#include <atomic>
#include <cstdio>

namespace qn {
namespace {

std::atomic<ConsoleMode> mode{ConsoleMode::Interactive};
std::atomic<bool> protocol_closed{false};

// One write per call keeps lines from different threads whole; the flush
// keeps their order when the stream is a pipe. False when the stream took
// less than all of it.
bool write_whole(std::FILE* stream, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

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
  return true;
}

void console_out(std::string_view text, LineKind kind) {
  switch (mode.load()) {
    case ConsoleMode::Interactive:
      write_whole(stdout, text);
      return;
    case ConsoleMode::Quiet:
      if (kind == LineKind::Essential) write_whole(stdout, text);
      return;
    case ConsoleMode::Json:
      return;
    case ConsoleMode::JsonVerbose:
      write_whole(stderr, text);
      return;
  }
}

void console_err(std::string_view text, LineKind kind) {
  if (console_shows(kind)) write_whole(stderr, text);
}

void console_protocol_line(std::string_view line) {
  if (!write_whole(stdout, line)) protocol_closed.store(true);
}

bool console_protocol_closed() { return protocol_closed.load(); }

}  // namespace qn
