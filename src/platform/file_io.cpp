/*
 * Thin POSIX wrappers that hand back each call's result unchanged, so errno still belongs to that
 * call when the caller reads it.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

namespace qn {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

int create_file(const std::filesystem::path& path, int mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
}

int sync_file(int fd) { return ::fsync(fd); }

}  // namespace qn
