#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/write_fully.h"

namespace qn {

struct FolderLock::Impl {
  int fd = -1;
  ~Impl() {
    // Closing the descriptor releases the lock.
    if (fd >= 0) ::close(fd);
  }
};

FolderLock::FolderLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderLock::~FolderLock() = default;
FolderLock::FolderLock(FolderLock&&) noexcept = default;
FolderLock& FolderLock::operator=(FolderLock&&) noexcept = default;

namespace {

// The holder's process id as it wrote it: digits only, so nothing the file
// holds reaches the terminal as it is.
std::string read_holder(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string digits;
  for (ssize_t i = 0; i < n && std::isdigit(static_cast<unsigned char>(buf[i])); ++i)
    digits += buf[i];
  return digits;
}

}  // namespace

FolderLockResult lock_folder(const std::filesystem::path& lock_file) {
  int fd;
  do {
    fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FolderLockFailed{std::strerror(errno)};
  auto impl = std::make_unique<FolderLock::Impl>();
  impl->fd = fd;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return FolderInUse{read_holder(fd)};
    return FolderLockFailed{std::strerror(errno)};
  }
  // Ours now: the id of whoever held it before is replaced.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // A pid that cannot be written only leaves a refused start without a name.
  if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) (void)write_fully(fd, pid);
  return FolderLock(std::move(impl));
}

}  // namespace qn
