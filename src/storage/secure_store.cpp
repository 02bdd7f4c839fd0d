#include "storage/secure_store.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_member.h"
#include "storage/atomic_file.h"
#include "storage/damaged_files.h"
#include "storage/data_folder.h"
#include "storage/json_text.h"

namespace qn {
namespace {

// The key store is not covered by the application lock. Its writes are a
// read-modify-write of the whole file, so two of them running at once could
// each drop the member the other just set; this lock keeps them apart.
std::mutex& secure_mutex() {
  static std::mutex mu;
  return mu;
}

constexpr const char* kSecureFile = "secure.json";

}  // namespace

std::optional<std::string> secure_get(const DataFolder& folder, const std::string& key) {
  std::lock_guard lock(secure_mutex());
  const std::optional<nlohmann::json> doc = parse_json_file(folder.file(kSecureFile));
  if (!doc) return std::nullopt;
  return json_text_member(*doc, key);
}

SaveResult secure_set(const DataFolder& folder, const std::string& key, const std::string& value) {
  return secure_set_all(folder, {{key, value}});
}

namespace {

SaveResult write_members(const DataFolder& folder,
                         const std::map<std::string, std::string>& members) {
  std::lock_guard lock(secure_mutex());
  const std::filesystem::path path = folder.file(kSecureFile);
  nlohmann::json doc = nlohmann::json::object();
  if (std::optional<nlohmann::json> old = parse_json_file(path)) {
    if (old->is_object()) doc = std::move(*old);
  } else {
    // A file that is there but cannot be parsed may still hold pre-key
    // secrets that messages on their way need.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) keep_damaged_file(path);
  }
  for (const auto& [key, value] : members) doc[key] = value;
  return save_result(kSecureFile, folder.write(kSecureFile, dump_json(doc)));
}

}  // namespace

SaveResult secure_set_all(const DataFolder& folder,
                          const std::map<std::string, std::string>& members) {
  return report_save(
      retry_while_held_open([&folder, &members] { return write_members(folder, members); }));
}

}  // namespace qn
