/*
 * Opens the file, then locks it, retrying either call when a signal interrupts it. fd_ is set only
 * after both succeed, so the destructor has nothing to close after a failure.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qn {

LockedFile::LockedFile(const std::filesystem::path& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Taken before close(), which may change errno.
    error_ = std::strerror(errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
}

LockedFile::~LockedFile() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qn
