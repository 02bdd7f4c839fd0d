#include "platform/file_lock.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qn {

LockedFile::LockedFile(const std::filesystem::path& path, int flags, int mode) {
  // The wide name keeps every character of the path; binary mode keeps the
  // file's bytes as they are; the handle is not inherited by child programs.
  const int fd = ::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT,
                          (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return;
  }
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  OVERLAPPED whole{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the lock, as flock does.
  if (handle == INVALID_HANDLE_VALUE ||
      !LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    error_ = "cannot lock the file (Windows error " + std::to_string(GetLastError()) + ")";
    ::_close(fd);
    return;
  }
  fd_ = fd;
}

LockedFile::~LockedFile() {
  // Closing the handle releases the lock.
  if (fd_ >= 0) ::_close(fd_);
}

}  // namespace qn
