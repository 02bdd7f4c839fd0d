// Whether output goes to a person at a terminal or into a pipe or file.
#pragma once

namespace qn {

// True when standard output is a terminal: lines redrawn in place make sense
// there and only clutter a pipe or a log file.
bool stdout_is_terminal();

}  // namespace qn
