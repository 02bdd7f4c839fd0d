// Foreground output of commands: whole lines written at once and flushed, so
// they appear in order even when standard output is a pipe. Routine progress
// lines are marked Diagnostic, which --quiet leaves out.
#pragma once

#include <string>

#include "platform/console.h"

namespace qn {

inline void print_out(const std::string& text, LineKind kind = LineKind::Essential) {
  console_out(text, kind);
}

inline void print_err(const std::string& text, LineKind kind = LineKind::Essential) {
  console_err(text, kind);
}

}  // namespace qn
