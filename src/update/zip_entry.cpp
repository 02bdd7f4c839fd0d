/*
 * Copies one named entry of a ZIP archive into a file of its own. The archive is opened read-only
 * with consistency checks, the entry is located and checked, and its content is then streamed to
 * the target and synced. The result is empty on success and otherwise holds the first error met.
 * Callers must go by that result, not by the target's existence, since a failure midway can leave
 * a partial file.
 */
#include "update/zip_entry.h"

#include <zip.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/file_io.h"
#include "platform/utf8_path.h"
#include "platform/write_fully.h"

namespace qn {
namespace {

struct ArchiveCloser {
  // Discarding closes the archive without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::string zip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // Copied into a string first, because zip_error_fini frees the text the error owns.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// This error belongs to the archive or entry it came from, so it is not finalized here and must be
// read before its owner is closed.
std::string zip_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

std::optional<std::string> extract_zip_entry(const std::filesystem::path& archive,
                                             const std::string& entry_name,
                                             const std::filesystem::path& target) {
  int open_error = 0;
  std::unique_ptr<zip_t, ArchiveCloser> zip(
      zip_open(path_utf8(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &open_error));
  if (!zip) return zip_text(open_error);

  // Flags 0: the full name, case-sensitive, so an entry in a folder never matches.
  const zip_int64_t index = zip_name_locate(zip.get(), entry_name.c_str(), 0);
  if (index < 0) return entry_name + " not found in release ZIP";

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return zip_text(zip_get_error(zip.get()));
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
    return entry_name + " is encrypted in the release ZIP";
  }

  zip_file_t* entry = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0);
  if (entry == nullptr) return zip_text(zip_get_error(zip.get()));

  // Owner-only, with the execute bit because the entry is a program.
  const int fd = create_file(target, 0700);
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    zip_fclose(entry);
    return why;
  }
  std::optional<std::string> failure;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) {
      failure = zip_text(zip_file_get_error(entry));
      break;
    }
    if (n == 0) break;
    if (!write_fully(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      failure = std::strerror(errno);
      break;
    }
  }
  // Closing reports a CRC mismatch found at the end of the entry.
  const int close_code = zip_fclose(entry);
  // An earlier read or write error is kept, as it is closer to the cause.
  if (!failure && close_code != 0) failure = zip_text(close_code);
  if (!failure && sync_file(fd) != 0) failure = std::strerror(errno);
  // Closes the descriptor on every path, and a failure here counts only if nothing failed before.
  if (::close(fd) != 0 && !failure) failure = std::strerror(errno);
  return failure;
}

}  // namespace qn
