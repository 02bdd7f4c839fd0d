// The update's log file: lines are appended, never truncated, so the story
// of every update stays readable.
#pragma once

#include <filesystem>
#include <string>

namespace qn {

class UpdateLog {
 public:
  explicit UpdateLog(std::filesystem::path file) : file_(std::move(file)) {}
  // Appends "[YYYY-MM-DD HH:MM:SS] {text}\n". A log that cannot be written
  // does not stop the update: every failure the log records is also
  // returned to the caller, who shows it.
  void line(const std::string& text);
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace qn
