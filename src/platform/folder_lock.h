// The data folder's owner: one running program per folder. Two programs that
// save over each other's files break every session both hold, so a second
// start on a folder in use is refused before it reads or writes anything.
//
// The lock is the operating system's (flock on Linux, LockFileEx on
// Windows) on a small file in the folder: it dies with the process, so a
// program that was killed never leaves the folder blocked. The holder writes
// its process id into the file after locking, so the refused start can name it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace qn {

class FolderLock {
 public:
  struct Impl;
  explicit FolderLock(std::unique_ptr<Impl> impl);
  ~FolderLock();
  FolderLock(FolderLock&&) noexcept;
  FolderLock& operator=(FolderLock&&) noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// Another process holds the folder; `holder` is the process id it wrote
// (empty when it has not written one yet or the file could not be read).
struct FolderInUse {
  std::string holder;
};
// The lock file could not be opened or locked at all.
struct FolderLockFailed {
  std::string error;
};

using FolderLockResult = std::variant<FolderLock, FolderInUse, FolderLockFailed>;

// Takes the lock on `lock_file` without waiting, and writes this process's id
// into it. The lock is held while the returned FolderLock lives.
FolderLockResult lock_folder(const std::filesystem::path& lock_file);

}  // namespace qn
