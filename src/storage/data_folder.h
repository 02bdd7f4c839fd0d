// Where the client keeps its files: the local application-data folder joined
// with "quillnest-cli" or "quillnest-cli-{profile}". The folder is decided once
// at start and handed to every store as a value, with the writer its files are
// written through; nothing in storage looks it up by itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/file_writer.h"

namespace qn {

class DataFolder {
 public:
  explicit DataFolder(std::filesystem::path dir,
                      std::shared_ptr<FileWriter> writer = atomic_file_writer());

  // The folder, made again (owner only) if it has gone missing meanwhile.
  const std::filesystem::path& path() const;
  // A file in the folder; the folder is made again as path() does.
  std::filesystem::path file(std::string_view name) const;

  // Writes the file `name` whole through the folder's writer.
  [[nodiscard]] WriteResult write(std::string_view name, std::string_view content) const;
  [[nodiscard]] WriteResult write(std::string_view name,
                                  std::span<const std::string_view> pieces) const;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<FileWriter> writer_;
};

// The text of `profile_file` (profile.txt in the working folder), trimmed;
// absent when missing, unreadable, not UTF-8 or blank.
[[nodiscard]] std::optional<std::string> read_profile(const std::filesystem::path& profile_file);

// The folder for `profile` inside `base`, the local application-data folder
// (the working folder when there is none).
std::filesystem::path data_folder_path(const std::optional<std::filesystem::path>& base,
                                       const std::optional<std::string>& profile);

// The program's data folder, decided once at start from profile.txt in the
// working folder and the user's local application-data folder; made at its
// first use (a failure is left to the first write to report). Kept for the
// whole run: were profile.txt read again at every save, an edit
// of it while the program runs would send this identity's files into another
// profile's folder and overwrite that identity.
DataFolder open_data_folder();
// The same with a profile chosen on the command line, which goes before
// profile.txt; absent: open_data_folder().
DataFolder open_data_folder(const std::optional<std::string>& chosen_profile);

}  // namespace qn
