#include "platform/batch_text.h"

#include <windows.h>

#include <climits>

namespace qn {

std::optional<std::string> batch_text(std::string_view utf8) {
  if (utf8.empty()) return std::string();
  if (utf8.size() > INT_MAX) return std::nullopt;
  const int length = static_cast<int>(utf8.size());
  const int wide_length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
  if (wide_length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(), wide_length);

  const UINT page = GetOEMCP();
  // UTF-8 as the OEM page takes no flags; any other page must not put a
  // best-fit look-alike ("e" for "é") in place of a character it lacks.
  const DWORD flags = page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL defaulted = FALSE;
  BOOL* defaulted_out = page == CP_UTF8 ? nullptr : &defaulted;
  const int out_length = WideCharToMultiByte(page, flags, wide.data(), wide_length, nullptr, 0,
                                             nullptr, defaulted_out);
  if (out_length <= 0 || defaulted) return std::nullopt;
  std::string out(static_cast<std::size_t>(out_length), '\0');
  WideCharToMultiByte(page, flags, wide.data(), wide_length, out.data(), out_length, nullptr,
                      defaulted_out);
  if (defaulted) return std::nullopt;
  return out;
}

}  // namespace qn
