#include "platform/terminal_check.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qn {

bool stdout_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

}  // namespace qn
