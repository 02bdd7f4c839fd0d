/*
 * Reports a terminal on standard output through the C library's isatty().
 */
#include "platform/terminal_check.h"

#include <unistd.h>

namespace qn {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

}  // namespace qn
