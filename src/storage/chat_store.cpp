/*
 * Writes store files through the data folder and reads them back as parsed documents. A read
 * parses first and looks for the file on disk only when that yields nothing. A file that is there
 * but gave no document is moved aside, while a missing one just reads as absent.
 */
#include "storage/chat_store.h"

#include <filesystem>

#include "storage/atomic_file.h"
#include "storage/damaged_files.h"
#include "storage/data_folder.h"
#include "storage/json_text.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// Looks at the directory entry itself, so a link whose target is gone counts as present. A failed
// lookup counts as missing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

SaveResult write_store(const DataFolder& folder, const char* name, std::string_view text) {
  return save_result(name, folder.write(name, text));
}

SaveResult write_store(const DataFolder& folder, const char* name,
                       const std::vector<std::string_view>& pieces) {
  return save_result(name, folder.write(name, pieces));
}

std::optional<nlohmann::json> read_store(const DataFolder& folder, const char* name) {
  const fs::path path = folder.file(name);
  std::optional<nlohmann::json> doc = parse_json_file(path);
  if (!doc && file_exists(path)) keep_damaged_file(path);
  return doc;
}

std::optional<MessageLists> read_messages_store(const DataFolder& folder) {
  const fs::path path = folder.file("messages.json");
  const std::optional<std::string> text = read_file(path);
  // Unreadable text and text that does not parse both end as nullopt, so the one test below covers
  // them.
  std::optional<MessageLists> lists = text ? parse_message_lists(*text) : std::nullopt;
  if (!lists && file_exists(path)) keep_damaged_file(path);
  return lists;
}

}  // namespace qn
