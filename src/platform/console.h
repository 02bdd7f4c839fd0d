// Where a console line goes. Every text line the client writes passes through
// here, so one switch decides what the terminal shows: everything (the
// default), everything but routine diagnostics (--quiet), or, when a program
// reads standard output as JSON (--json), nothing but that JSON.
#pragma once

#include <string_view>

namespace qn {

// Essential: the user must see it (results, messages, failures, warnings to
// act on). Diagnostic: routine progress and connection chatter.
enum class LineKind { Essential, Diagnostic };

enum class ConsoleMode {
  Interactive,
  Quiet,        // diagnostics dropped
  Json,         // standard output carries only protocol lines
  JsonVerbose,  // as Json, with every other line on standard error
};

// Set once at start, before any other thread runs.
void set_console_mode(ConsoleMode mode);
ConsoleMode console_mode();

// Whether a line of `kind` meant for the terminal is shown at all.
bool console_shows(LineKind kind);

// Text meant for standard output. In the JSON modes it goes to standard
// error with --verbose and nowhere otherwise: the protocol stream stays clean.
void console_out(std::string_view text, LineKind kind = LineKind::Essential);
// Text meant for standard error. In the JSON modes an essential line still
// goes there (a failure is never silent); a diagnostic only with --verbose.
void console_err(std::string_view text, LineKind kind = LineKind::Essential);
// One protocol line (JSON mode), written whole to standard output.
void console_protocol_line(std::string_view line);
// True once a protocol line could not be written: the program reading
// standard output has gone, and the session has no one left to answer.
bool console_protocol_closed();

}  // namespace qn
