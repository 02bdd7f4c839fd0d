#include "platform/self_exec.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/utf8_path.h"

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
  // No application name: the system finds `program` as the command line's
  // first word would be found (so "cmd" works). Arguments with a blank are
  // quoted; the callers pass switches and paths (UTF-8), which never contain '"'.
  auto word = [](const std::wstring& w) {
    return w.find(L' ') == std::wstring::npos ? w : L"\"" + w + L"\"";
  };
  std::wstring line = word(program.wstring());
  for (const auto& a : args) line += L" " + word(utf8_path(a).wstring());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A console of its own: the script's "pause" must stay readable after we end.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                      nullptr, &si, &pi)) {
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
