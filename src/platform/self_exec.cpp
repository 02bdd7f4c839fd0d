#include "platform/self_exec.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
extern char** environ;
#endif

namespace qn {
namespace {

std::vector<std::string>& saved_arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void remember_arguments(int argc, char** argv) {
  auto& args = saved_arguments();
  args.clear();
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
}

const std::vector<std::string>& remembered_arguments() { return saved_arguments(); }

#ifdef _WIN32

std::filesystem::path running_executable(std::string& error) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      error = std::system_category().message(static_cast<int>(GetLastError()));
      return {};
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // the name was cut short
  }
}

std::string replace_process(const std::filesystem::path&) {
  // Windows cannot replace a running program's image; the update script
  // starts the new one after this process has ended.
  return "replacing the running process is not possible on this system";
}

bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Arguments are quoted whole; the callers pass paths, which never contain '"'.
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const auto& a : args) line += L" \"" + std::filesystem::path(a).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                      nullptr, nullptr, &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

#else

std::filesystem::path running_executable(std::string& error) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    error = ec.message();
    return {};
  }
  // The kernel marks a program whose file was removed or replaced meanwhile;
  // that path names some other file now, or none.
  const std::string text = exe.string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.size() > deleted.size() && text.ends_with(deleted)) {
    error = std::strerror(ENOENT);
    return {};
  }
  return exe;
}

std::string replace_process(const std::filesystem::path& exe) {
  std::vector<std::string> args = remembered_arguments();
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(exe.c_str(), argv.data(), environ);
  return std::strerror(errno);
}

#endif

}  // namespace qn
