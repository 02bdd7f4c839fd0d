/*
 * Prepares an update in its own folder: it downloads the release archive, verifies it and extracts
 * the new executable. Each step runs only if the one before succeeded, and the first failure is
 * returned as text, while an empty optional means success. The running executable is not replaced
 * here; on Windows a script for the swap is written as the last step. The cheap checks come first,
 * so a release without a digest or a folder that takes no files is refused before anything is
 * deleted or fetched.
 */
#include "update/install_update.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/batch_text.h"
#include "platform/file_io.h"
#include "platform/terminal_check.h"
#include "platform/utf8_path.h"
#include "storage/atomic_file.h"
#include "update/file_digest.h"
#include "update/swap_script.h"
#include "update/zip_entry.h"

namespace qn {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string hex_byte(unsigned char b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // The high four bits come first: 0x3C gives digits 3 and 12, so "3C".
  return {digits[b >> 4], digits[b & 0x0f]};
}

// A download that is not a ZIP archive (typically an HTML error page) is
// named by its first four bytes.
std::optional<std::string> check_zip_header(const std::filesystem::path& archive) {
  std::unique_ptr<std::FILE, FileCloser> in(open_file(archive, "rb"));
  if (!in) return std::string(std::strerror(errno));
  unsigned char head[4] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, in.get());
  if (n < sizeof head) {
    if (std::ferror(in.get())) return std::string(std::strerror(errno));
    return "failed to read the ZIP header: unexpected end of file after " + std::to_string(n) +
           " of 4 bytes";
  }
  // Only the first two bytes, "PK", decide; the other two are just shown. A page beginning with
  // "<!DO" is reported as header 3C 21 44 4F.
  if (head[0] != 0x50 || head[1] != 0x4B) {
    return "downloaded file is not a ZIP (header: " + hex_byte(head[0]) + " " + hex_byte(head[1]) +
           " " + hex_byte(head[2]) + " " + hex_byte(head[3]) + ")";
  }
  return std::nullopt;
}

// The executable is replaced by renaming a file over it in its own folder,
// so that folder must take new files; better to know before downloading.
std::optional<std::string> check_replaceable(const std::filesystem::path& exe) {
#ifdef _WIN32
  (void)exe;  // the script asks for elevated rights itself
  return std::nullopt;
#else
  const std::filesystem::path dir = exe.parent_path();
  // A bare file name has no parent path, so there would be no folder to test.
  if (dir.empty()) return std::string("cannot determine app directory");
  // A rename changes the folder's entries, so write and search permission on the folder count
  // here, not the permissions of the executable.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "cannot replace " + exe.string() + ": " + std::strerror(errno);
  }
  return std::nullopt;
#endif
}

#ifdef _WIN32
std::optional<std::string> write_swap_script(const UpdateLocations& where) {
  const std::filesystem::path app_dir = where.executable.parent_path();
  if (app_dir.empty()) return std::string("cannot determine app directory");
  SwapScriptPaths paths{path_utf8(where.log()), path_utf8(where.executable),
                        path_utf8(where.extract_dir()), path_utf8(app_dir),
                        path_utf8(where.update_dir())};
  for (const std::string* p :
       {&paths.log, &paths.exe, &paths.extract, &paths.app_dir, &paths.update_dir}) {
    // Each path is tested by itself so that the message can name the one refused; the conversion
    // of the whole script below could only say that it failed.
    if (!batch_safe_path(*p) || !batch_text(*p)) {
      return "cannot write the update script for the path " + *p;
    }
  }
  const std::optional<std::string> script = batch_text(swap_script_text(paths));
  if (!script) return std::string("cannot write the update script");
  if (auto written = write_file_atomic(where.script(), *script); !written) {
    return written.error.message();
  }
  return std::nullopt;
}
#endif

}  // namespace

std::optional<std::string> install_update(const ReleaseInfo& release) {
  // The overload below tests this again because it can be called directly; here it saves the
  // search for the locations.
  if (!release.sha256) return std::string("the release carries no SHA-256 digest");
  std::string error;
  const auto where = find_update_locations(error);
  if (!where) return error;
  DownloadOptions download;
  download.show_progress = stdout_is_terminal();
  return install_update(release, *where, download);
}

std::optional<std::string> install_update(const ReleaseInfo& release, const UpdateLocations& where,
                                          const DownloadOptions& download) {
  // Nothing is removed or fetched for a release whose archive cannot be checked.
  if (!release.sha256) return std::string("the release carries no SHA-256 digest");
  if (auto refused = check_replaceable(where.executable)) return refused;

  const std::filesystem::path dir = where.update_dir();
  std::error_code ec;
  // Leftovers of an earlier attempt must not mix with this one. A folder that does not exist is no
  // error for remove_all.
  std::filesystem::remove_all(dir, ec);
  if (ec) return ec.message();
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.message();

  DownloadOptions bounded = download;
  // Replaces whatever size the caller set. With a size of 0 the download has no upper bound, and
  // the digest alone decides.
  bounded.expected_size = release.file_size;
  if (auto failed = download_to_file(release.download_url, where.archive(), bounded)) {
    return failed;
  }
  if (auto not_zip = check_zip_header(where.archive())) return not_zip;

  std::string read_error;
  // Computed from the file on disk rather than from the bytes as they arrived, so it covers what
  // extraction will read. Extraction has to stay after the comparison, or unverified content would
  // be unpacked.
  const auto digest = file_sha256_hex(where.archive(), read_error);
  if (!digest) return read_error;
  // Exact text: the signed digest is lowercase, so any other spelling is refused.
  if (*digest != *release.sha256) {
    return "SHA-256 mismatch: expected " + *release.sha256 + ", got " + *digest;
  }

  std::filesystem::create_directories(where.extract_dir(), ec);
  if (ec) return ec.message();
  // The entry is looked up under the file name of the extracted executable, so the archive has to
  // use that same name.
  const std::string entry = where.new_executable().filename().string();
  if (auto failed = extract_zip_entry(where.archive(), entry, where.new_executable())) {
    return failed;
  }
#ifdef _WIN32
  // Written last, so a failed check or extraction leaves no new script behind.
  return write_swap_script(where);
#else
  return std::nullopt;
#endif
}

}  // namespace qn
