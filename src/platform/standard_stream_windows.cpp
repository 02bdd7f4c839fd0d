#include "platform/standard_stream.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace qn {
namespace {

// The whole text as UTF-16 through WriteConsoleW. False when the text is not
// UTF-8 or the console refuses it; the caller then writes the bytes instead.
bool write_console(HANDLE console, std::string_view text) {
  if (text.empty()) return true;
  const int size = static_cast<int>(text.size());
  const int wide_len =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide_len <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), wide_len);
  std::size_t done = 0;
  while (done < wide.size()) {
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                       &written, nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

bool write_standard_stream(StandardStream which, std::string_view text) {
  std::FILE* stream = which == StandardStream::Out ? stdout : stderr;
  const HANDLE handle = GetStdHandle(which == StandardStream::Out ? STD_OUTPUT_HANDLE
                                                                  : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // A console: the C library's own buffer goes first, then the text as
  // characters. Anything else (a pipe, a file, NUL) takes the bytes.
  if (GetConsoleMode(handle, &mode)) {
    std::fflush(stream);
    if (write_console(handle, text)) return true;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

}  // namespace qn
