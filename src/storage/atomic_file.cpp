#include "storage/atomic_file.h"

#include <sodium.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "platform/utf8_path.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempRandomBytes = 8;

// A name no other writer (another save, another instance) will pick, in the
// target's directory so the final rename stays on one file system. The leading
// dot keeps it out of plain directory listings.
fs::path temp_path_for(const fs::path& file) {
  std::uint8_t r[kTempRandomBytes];
  randombytes_buf(r, sizeof r);
  char suffix[2 * sizeof r + 1];
  for (std::size_t i = 0; i < sizeof r; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", r[i]);
  return file.parent_path() /
         utf8_path("." + path_utf8(file.filename()) + std::string(kTempMarker) + suffix);
}

std::error_code last_error() {
#ifdef _WIN32
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
  return std::error_code(errno, std::generic_category());
#endif
}

#ifdef _WIN32

std::error_code write_pieces(const fs::path& tmp, std::span<const std::string_view> pieces) {
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code error;
  for (std::string_view piece : pieces) {
    while (!error && !piece.empty()) {
      DWORD chunk = piece.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(piece.size());
      DWORD written = 0;
      if (!WriteFile(h, piece.data(), chunk, &written, nullptr)) {
        error = last_error();
      } else if (written == 0) {
        error = std::make_error_code(std::errc::io_error);
      }
      piece.remove_prefix(written);
    }
  }
  if (!error && !FlushFileBuffers(h)) error = last_error();
  if (!CloseHandle(h) && !error) error = last_error();
  return error;
}

std::error_code replace_file(const fs::path& tmp, const fs::path& file) {
  if (MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return last_error();
}

// Another program reading the target (a virus scanner, a backup, an editor)
// keeps it from being replaced while its handle is open, usually for
// milliseconds. Only over a plain file: a folder or a read-only file in the way
// refuses the rename just the same, and for good.
bool may_be_held_open(const std::error_code& error, const fs::path& file) {
  if (error.category() != std::system_category()) return false;
  const auto code = static_cast<DWORD>(error.value());
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return false;
  const DWORD attributes = GetFileAttributesW(file.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

#else

std::error_code write_all(int fd, std::span<const std::string_view> pieces) {
  // writev with at most IOV_MAX-sized batches, resuming after short writes.
  constexpr std::size_t kBatch = 64;
  std::size_t index = 0;
  std::size_t offset = 0;  // bytes of pieces[index] already written
  while (index < pieces.size()) {
    iovec iov[kBatch];
    int count = 0;
    for (std::size_t i = index; i < pieces.size() && count < static_cast<int>(kBatch); ++i) {
      const std::size_t skip = (i == index) ? offset : 0;
      if (pieces[i].size() == skip) continue;
      iov[count].iov_base = const_cast<char*>(pieces[i].data() + skip);
      iov[count].iov_len = pieces[i].size() - skip;
      ++count;
    }
    if (count == 0) break;
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    auto left = static_cast<std::size_t>(n);
    while (index < pieces.size()) {
      const std::size_t remaining = pieces[index].size() - offset;
      if (left < remaining) {
        offset += left;
        break;
      }
      left -= remaining;
      ++index;
      offset = 0;
    }
  }
  return {};
}

std::error_code write_pieces(const fs::path& tmp, std::span<const std::string_view> pieces) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  // The umask can only narrow the mode; set it exactly so the file is owner-only
  // read/write whatever the process umask is.
  std::error_code error;
  if (::fchmod(fd, 0600) != 0) error = last_error();
  if (!error) error = write_all(fd, pieces);
  // A full disk may only show at the flush or the close (delayed allocation).
  if (!error && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

std::error_code replace_file(const fs::path& tmp, const fs::path& file) {
  if (::rename(tmp.c_str(), file.c_str()) != 0) return last_error();
  // Make the rename itself durable. The new content is already in place, so a
  // failure here is not reported as a failed write.
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// A file open elsewhere never stops a rename here.
bool may_be_held_open(const std::error_code&, const fs::path&) { return false; }

#endif

}  // namespace

WriteResult write_file_atomic(const fs::path& file, std::string_view content) {
  return write_file_atomic(file, std::span<const std::string_view>(&content, 1));
}

WriteResult write_file_atomic(const fs::path& file, std::span<const std::string_view> pieces) {
  const fs::path tmp = temp_path_for(file);
  std::error_code error = write_pieces(tmp, pieces);
  bool held_open = false;
  if (!error) {
    error = replace_file(tmp, file);
    held_open = error && may_be_held_open(error, file);
  }
  if (!error) return {};
  std::error_code ignored;
  fs::remove(tmp, ignored);
  return WriteResult{error, held_open};
}

bool is_write_temporary_name(std::string_view name) {
  constexpr std::size_t kDigits = 2 * kTempRandomBytes;
  // "." + at least one character of the target's name + marker + digits.
  if (name.size() < 1 + 1 + kTempMarker.size() + kDigits || name.front() != '.') return false;
  const std::string_view digits = name.substr(name.size() - kDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - kDigits - kTempMarker.size(), kTempMarker.size()) == kTempMarker;
}

std::size_t remove_write_temporaries(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code kind_error;
    // symlink_status: a link is never followed, so nothing outside the folder is touched.
    if (!fs::is_regular_file(fs::symlink_status(path, kind_error))) continue;
    if (!is_write_temporary_name(path_utf8(path.filename()))) continue;
    std::error_code remove_error;
    if (fs::remove(path, remove_error)) ++removed;
  }
  return removed;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Read in large blocks: the message history can be tens of megabytes.
  std::string text;
  const auto size = fs::file_size(file, ec);
  std::size_t block = ec ? std::size_t{1} << 16 : static_cast<std::size_t>(size) + 1;
  for (;;) {
    const std::size_t used = text.size();
    text.resize(used + block);
    in.read(text.data() + used, static_cast<std::streamsize>(block));
    text.resize(used + static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    if (!in) break;  // end of file reached
    block = std::size_t{1} << 16;
  }
  return text;
}

}  // namespace qn
