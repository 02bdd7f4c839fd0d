// Stands in for the updated program in the update tests: started by the swap
// script, it writes one line telling how it was started, into the file the
// LAUNCH_MARK variable of its environment names, and ends:
//
//   UPDATED-MARKER path=<its own path> args=[<its arguments>] relay=<RELAY_HOST>
//
// The arguments are joined by single blanks, and a variable that is not set
// reads as empty: the same line the Linux scenario's stand-in prints.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

// An unset variable and an empty one read alike.
std::wstring variable(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  if (got == 0 || got >= n) return {};
  value.resize(got);
  return value;
}

}  // namespace

int main() {
  wchar_t own[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 1;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + utf8(argv[i]);
  LocalFree(argv);

  const std::wstring mark = variable(L"LAUNCH_MARK");
  if (mark.empty()) return 1;
  const std::string line = "UPDATED-MARKER path=" + utf8(own) + " args=[" + args +
                           "] relay=" + utf8(variable(L"RELAY_HOST").c_str()) + "\n";
  FILE* out = _wfopen(mark.c_str(), L"wb");
  if (out == nullptr) return 1;
  const bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  return std::fclose(out) == 0 && written ? 0 : 1;
}
