// An open file descriptor holding an exclusive lock (flock; LockFileEx on
// Windows) for as long as the object lives. Other processes that lock the
// same file wait.
#pragma once

#include <filesystem>
#include <string>

namespace qn {

class LockedFile {
 public:
  // Opens `path` with the open(2) `flags` (and `mode` when creating) and
  // waits for the exclusive lock. On failure fd() is -1 and error() says why.
  LockedFile(const std::filesystem::path& path, int flags, int mode = 0600);
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace qn
