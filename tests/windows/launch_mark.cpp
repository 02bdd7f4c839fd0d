// Stands in for the updated program in the swap test: started by the swap
// script, it writes its own path into launched.txt beside itself and ends.
#include <windows.h>

#include <cstdio>
#include <filesystem>

int main() {
  wchar_t own[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 1;
  const std::filesystem::path exe(own);
  FILE* out = _wfopen((exe.parent_path() / L"launched.txt").c_str(), L"wb");
  if (out == nullptr) return 1;
  const std::u8string text = exe.u8string();
  std::fwrite(text.data(), 1, text.size(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
