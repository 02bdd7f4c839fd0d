#include "storage/written_files.h"

#include <filesystem>
#include <system_error>

#include "quillnest_crypto.h"
#include "storage/data_folder.h"

namespace qn {

FileFingerprint fingerprint_of(std::string_view text) {
  const crypto::Bytes digest =
      crypto::sha256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return FileFingerprint{text.size(), std::string(digest.begin(), digest.end())};
}

FileFingerprint size_of(std::span<const std::string_view> pieces) {
  FileFingerprint f;
  for (std::string_view piece : pieces) f.size += piece.size();
  return f;
}

bool WrittenFiles::unchanged(const DataFolder& folder, const std::string& name,
                             const FileFingerprint& now, bool changed) const {
  const auto last = files_.find(name);
  if (last == files_.end() || last->second.size != now.size) return false;
  if (now.digest.empty() ? changed : last->second.digest != now.digest) return false;
  std::error_code ec;
  const std::uintmax_t on_disk = std::filesystem::file_size(folder.file(name), ec);
  return !ec && on_disk == now.size;
}

void WrittenFiles::written(const std::string& name, FileFingerprint now) {
  files_[name] = std::move(now);
}

void WrittenFiles::unknown(const std::string& name) { files_.erase(name); }

void WrittenFiles::forget() { files_.clear(); }

}  // namespace qn
