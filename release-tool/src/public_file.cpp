/*
 * Replaces a file in one step: the content goes to a uniquely named temporary file, which is
 * renamed over the target only once it is complete.
 */
#include "public_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qn::release {

std::string write_public_file(const std::filesystem::path& file, std::string_view content) {
  // In the target's own folder because rename() cannot cross file systems. mkostemp() fills in the
  // X's in place.
  std::string temp =
      (file.parent_path() / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return file.parent_path().string() + ": " + std::strerror(errno);
  bool ok = true;
  for (std::size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // mkostemp() creates the file with mode 0600, so it must be opened to readers before the rename
  // makes it visible.
  if (ok) ok = ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0 && ok) ok = false;
  if (ok && ::rename(temp.c_str(), file.c_str()) == 0) return {};
  const std::string why = std::strerror(ok ? errno : saved);
  ::unlink(temp.c_str());
  return file.string() + ": " + why;
}

}  // namespace qn::release
