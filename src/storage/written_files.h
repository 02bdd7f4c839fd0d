// What this program last wrote to each file of the data folder, so that a
// save can leave out a file whose content has not changed since: most saves
// change a few small files, and rewriting the whole history for each would
// cost as much as the history is long.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace qn {

class DataFolder;  // storage/data_folder.h

// A file's content as compared between saves: its size and, for content held
// as one text, its SHA-256. Content that its maker tracks itself (the
// history, see messages_writer.h) has no digest: its maker says whether it
// changed.
struct FileFingerprint {
  std::uintmax_t size = 0;
  std::string digest;  // raw bytes; empty for tracked content
};

FileFingerprint fingerprint_of(std::string_view text);
FileFingerprint size_of(std::span<const std::string_view> pieces);

class WrittenFiles {
 public:
  // True when `now` is what was last written to `name` and the file in
  // `folder` still has that size: a file removed, cut or replaced by someone
  // else since is written again. `changed` is the maker's word for tracked
  // content, and is ignored for content with a digest.
  bool unchanged(const DataFolder& folder, const std::string& name, const FileFingerprint& now,
                 bool changed = false) const;
  // After `name` was written with the content `now`.
  void written(const DataFolder& folder, const std::string& name, FileFingerprint now);
  // After a failed write of `name`: what is on disk is no longer known.
  void unknown(const DataFolder& folder, const std::string& name);
  // Nothing is known: every file is written at the next save.
  void forget();

 private:
  // By the file's whole path: a folder never passes for another.
  std::map<std::string, FileFingerprint> files_;
};

}  // namespace qn
