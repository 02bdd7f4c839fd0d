/*
 * Renames unusable data files to time-stamped names, and later finds and deletes those copies by
 * name. keep_damaged_file joins the file name, kMarker and a millisecond count;
 * is_damaged_copy_name takes the same form apart again. The two must stay in step, or
 * remove_damaged_copies would leave copies behind.
 */
#include "storage/damaged_files.h"

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/console.h"
#include "platform/utf8_path.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = ".broken-";
constexpr const char* kDataFiles[] = {"state.json",    "chats.json", "messages.json",
                                      "ratchets.json", "secure.json", "seen.json"};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_damaged_copy_name(std::string_view name) {
  for (std::string_view data_file : kDataFiles) {
    // "chats.json.broken-1700" has 22 characters, more than 10 + 8; the marker starts at index 10
    // and the rest, "1700", is all digits. The size test demands at least one character after the
    // marker and keeps substr in range.
    if (name.size() > data_file.size() + kMarker.size() && name.starts_with(data_file) &&
        name.substr(data_file.size(), kMarker.size()) == kMarker &&
        all_digits(name.substr(data_file.size() + kMarker.size()))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool keep_damaged_file(const fs::path& file) {
  // Two files damaged in the same millisecond, or two starts within one,
  // must not overwrite each other's copy.
  fs::path target;
  std::error_code ec;
  const long long start = now_ms();
  // With copies at 5000 and 5001 and a start of 5000, the third try, 5002, is free and ends the
  // search.
  for (long long ms = start; ms < start + 1000; ++ms) {
    target = file;
    target += std::string(kMarker) + std::to_string(ms);
    if (!fs::exists(fs::symlink_status(target, ec))) break;
  }
  // A successful rename clears ec, so an error left by the name search is not taken for a failed
  // move.
  fs::rename(file, target, ec);
  if (!ec) return true;
  const std::string line = "[!] Could not keep the damaged " + path_utf8(file.filename()) +
                           " aside: " + ec.message() + "\n";
  console_err(line);
  return false;
}

std::size_t remove_damaged_copies(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_damaged_copy_name(path_utf8(it->path().filename()))) continue;
    // Kept apart from ec, which ends the walk: a copy that cannot be deleted is just not counted.
    std::error_code remove_error;
    if (fs::remove(it->path(), remove_error)) ++removed;
  }
  return removed;
}

}  // namespace qn
