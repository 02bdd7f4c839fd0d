/*
 * Decides whether a save may skip a file, by comparing the new content's fingerprint with the one
 * recorded for that path and with the size on disk. The record lives in memory, so a new
 * WrittenFiles reports every file as changed. After each write the caller has to call written, or
 * unknown if it failed.
 */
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
  const std::filesystem::path path = folder.file(name);
  const auto last = files_.find(path.string());
  if (last == files_.end() || last->second.size != now.size) return false;
  // Without a digest, equal sizes cannot rule out an edit of the same length, so the maker's word
  // decides.
  if (now.digest.empty() ? changed : last->second.digest != now.digest) return false;
  std::error_code ec;
  const std::uintmax_t on_disk = std::filesystem::file_size(path, ec);
  return !ec && on_disk == now.size;
}

void WrittenFiles::written(const DataFolder& folder, const std::string& name,
                           FileFingerprint now) {
  files_[folder.file(name).string()] = std::move(now);
}

void WrittenFiles::unknown(const DataFolder& folder, const std::string& name) {
  files_.erase(folder.file(name).string());
}

void WrittenFiles::forget() { files_.clear(); }

}  // namespace qn
