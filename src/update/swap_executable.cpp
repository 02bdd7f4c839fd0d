#include "update/swap_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/write_fully.h"

namespace qn {
namespace {

std::string errno_text() { return std::strerror(errno); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies `from` into a new temporary file in `folder` with `mode`, flushed to
// disk. Returns the temporary's path, or empty with `error` set.
std::filesystem::path stage_copy(const std::filesystem::path& from,
                                 const std::filesystem::path& folder, mode_t mode,
                                 std::string& error) {
  Fd in;
  in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
    error = from.string() + ": " + errno_text();
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    error = from.string() + " is not a file";
    return {};
  }
  std::string name = (folder / ".quillnest-cli.new-XXXXXX").string();
  Fd out;
  out.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (out.fd < 0) {
    error = folder.string() + ": " + errno_text();
    return {};
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !write_fully(out.fd, std::string_view(buffer.data(),
                                                                 static_cast<std::size_t>(n))))) {
      ok = false;
      break;
    }
    if (n == 0) break;
  }
  if (ok && (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0)) ok = false;
  if (!ok) {
    error = name + ": " + errno_text();
    ::unlink(name.c_str());
    return {};
  }
  return name;
}

// Flushes a folder's entries, so the renames survive a crash.
void sync_folder(const std::filesystem::path& folder) {
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) (void)::fsync(dir.fd);
}

}  // namespace

std::optional<std::string> swap_executable(const SwapPaths& p, UpdateLog& log) {
  const std::filesystem::path app_dir = p.exe.parent_path();
  const std::filesystem::path old_exe = app_dir / OLD_EXE_NAME;
  log.line("Update started");

  struct stat new_st {};
  if (::stat(p.new_exe.c_str(), &new_st) != 0) {
    log.line("FATAL: new exe not found in extract");
    return "new executable not found: " + p.new_exe.string();
  }
  struct stat exe_st {};
  if (::stat(p.exe.c_str(), &exe_st) != 0) {
    const std::string why = p.exe.string() + ": " + errno_text();
    log.line("FATAL: could not move running exe aside");
    return why;
  }

  // A stale copy left by an update that failed half-way.
  if (::unlink(old_exe.c_str()) != 0 && errno != ENOENT) {
    log.line("could not delete " + old_exe.string() + ": " + errno_text());
  }
  // A second name, not a move: the executable's path is never empty.
  if (::link(p.exe.c_str(), old_exe.c_str()) != 0) {
    const std::string why = "cannot keep " + old_exe.string() + ": " + errno_text();
    log.line("FATAL: could not move running exe aside");
    log.line(why);
    return why;
  }

  // Puts the old file back under its name; a rename over the path is atomic.
  auto restore = [&](const std::string& line, const std::string& why) {
    log.line(line);
    log.line(why);
    // Still the same file under both names (the new one never got in): the
    // second name only has to go. rename() would do nothing in that case.
    struct stat a {
    }, b{};
    if (::stat(p.exe.c_str(), &a) == 0 && ::stat(old_exe.c_str(), &b) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      if (::unlink(old_exe.c_str()) != 0) {
        log.line("could not delete " + old_exe.string() + ": " + errno_text());
      }
      return why;
    }
    if (::rename(old_exe.c_str(), p.exe.c_str()) != 0) {
      log.line("could not restore " + p.exe.string() + " from " + old_exe.string() + ": " +
               errno_text());
      return why + " (the old executable is kept as " + old_exe.string() + ")";
    }
    sync_folder(app_dir);
    return why;
  };

  std::string error;
  const std::filesystem::path staged =
      stage_copy(p.new_exe, app_dir, exe_st.st_mode & 07777, error);
  if (staged.empty()) return restore("copy FAILED, restoring old exe", error);
  if (::rename(staged.c_str(), p.exe.c_str()) != 0) {
    error = p.exe.string() + ": " + errno_text();
    ::unlink(staged.c_str());
    return restore("copy FAILED, restoring old exe", error);
  }
  sync_folder(app_dir);

  // The file at the path must now be the new one, executable by us.
  struct stat now_st {};
  if (::stat(p.exe.c_str(), &now_st) != 0 || now_st.st_size != new_st.st_size ||
      ::access(p.exe.c_str(), X_OK) != 0) {
    return restore("FATAL: exe missing after copy, restoring",
                   p.exe.string() + " is not the new executable after the copy");
  }

  if (::unlink(old_exe.c_str()) != 0) {
    log.line("could not delete " + old_exe.string() + ": " + errno_text());
  }
  std::error_code ec;
  std::filesystem::remove_all(p.update_dir, ec);
  if (ec) log.line("could not remove " + p.update_dir.string() + ": " + ec.message());
  sync_folder(app_dir);
  return std::nullopt;
}

}  // namespace qn
