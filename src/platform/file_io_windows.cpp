#include "platform/file_io.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <string>

namespace qn {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  // The mode is ASCII; widened as it is. "N" keeps the handle from child programs.
  std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  wide_mode += L'N';
  return ::_wfopen(path.c_str(), wide_mode.c_str());
}

int create_file(const std::filesystem::path& path, int mode) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
}

int sync_file(int fd) { return ::_commit(fd); }

}  // namespace qn
