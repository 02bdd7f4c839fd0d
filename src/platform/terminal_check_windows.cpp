#include "platform/terminal_check.h"

#include <windows.h>

namespace qn {

bool stdout_is_terminal() {
  // _isatty() is also true for the NUL device; only a console has a mode.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace qn
