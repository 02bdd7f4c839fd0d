#include "storage/chat_store.h"

#include <filesystem>

#include "storage/atomic_file.h"
#include "storage/damaged_files.h"
#include "storage/data_dir.h"
#include "storage/json_text.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

SaveResult write_store(const char* name, std::string_view text) {
  return save_result(name, write_file_atomic(data_dir() / name, text));
}

SaveResult write_store(const char* name, const std::vector<std::string_view>& pieces) {
  return save_result(name, write_file_atomic(data_dir() / name, pieces));
}

std::optional<nlohmann::json> read_store(const char* name) {
  const fs::path path = data_dir() / name;
  std::optional<nlohmann::json> doc = parse_json_file(path);
  if (!doc && file_exists(path)) keep_damaged_file(path);
  return doc;
}

std::optional<MessageLists> read_messages_store() {
  const fs::path path = data_dir() / "messages.json";
  const std::optional<std::string> text = read_file(path);
  std::optional<MessageLists> lists = text ? parse_message_lists(*text) : std::nullopt;
  if (!lists && file_exists(path)) keep_damaged_file(path);
  return lists;
}

}  // namespace qn
