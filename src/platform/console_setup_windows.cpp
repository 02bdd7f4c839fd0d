#include "platform/console_setup.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <initializer_list>

namespace qn {

void prepare_console() {
  // In text mode the C library would turn each "\n" written into "\r\n"
  // and stop reading at a Ctrl-Z byte: output and piped input are bytes.
  // Typed input stays in text mode, where the console's "\r\n" line ends
  // become "\n" and Ctrl-Z then Enter ends the input, as Ctrl-D does on Linux.
  DWORD input_mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &input_mode)) {
    _setmode(_fileno(stdin), _O_BINARY);
  }
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The console shows and reads UTF-8 rather than the OEM code page, and
  // interprets the escape sequences the client prints for colour and redraw.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
      SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
}

}  // namespace qn
