// How the data folder's files are written: a whole file at a time, never half.
// Storage writes through this interface so a test can stand in for a disk that
// is full or refuses writes, without touching the real file system's state.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "storage/atomic_file.h"

namespace qn {

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // `file` holds exactly the pieces, one after another, or is left as it was.
  [[nodiscard]] virtual WriteResult write(const std::filesystem::path& file,
                                          std::span<const std::string_view> pieces) = 0;
};

// The writer of a real run: write_file_atomic.
std::shared_ptr<FileWriter> atomic_file_writer();

}  // namespace qn
