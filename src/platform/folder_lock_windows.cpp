#include "platform/folder_lock.h"

#include <windows.h>

#include <string>

namespace qn {

struct FolderLock::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() {
    // Closing the handle releases the lock.
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

FolderLock::FolderLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderLock::~FolderLock() = default;
FolderLock::FolderLock(FolderLock&&) noexcept = default;
FolderLock& FolderLock::operator=(FolderLock&&) noexcept = default;

namespace {

// The lock covers one byte far past the end of the file, so the process id
// at its start stays readable for the start that is refused.
constexpr DWORD kLockOffsetHigh = 1;

std::string windows_error(const char* what) {
  return std::string(what) + " (Windows error " + std::to_string(GetLastError()) + ")";
}

std::string read_holder(HANDLE h) {
  char buf[32] = {};
  DWORD n = 0;
  OVERLAPPED at{};
  if (!ReadFile(h, buf, sizeof buf - 1, &n, &at)) return {};
  std::string digits;
  for (DWORD i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) digits += buf[i];
  return digits;
}

}  // namespace

FolderLockResult lock_folder(const std::filesystem::path& lock_file) {
  // Shared reading and writing: the refused start reads the holder's id.
  HANDLE h = CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FolderLockFailed{windows_error("cannot open the lock file")};
  auto impl = std::make_unique<FolderLock::Impl>();
  impl->handle = h;
  OVERLAPPED beyond{};
  beyond.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &beyond)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) return FolderInUse{read_holder(h)};
    return FolderLockFailed{windows_error("cannot lock the file")};
  }
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  // A pid that cannot be written only leaves a refused start without a name.
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(h))
    (void)WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  return FolderLock(std::move(impl));
}

}  // namespace qn
