#include "platform/line_editor.h"

#include <windows.h>

#include <cstdio>

#include "platform/console_editor.h"
#include "platform/plain_editor.h"

namespace qn {

std::unique_ptr<LineEditor> LineEditor::create(std::string& error) {
  // GetConsoleMode, not _isatty: the NUL device passes for a terminal there.
  error.clear();
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return ConsoleEditor::create(error);
  return std::make_unique<PlainEditor>(stdin, stdout);
}

}  // namespace qn
