// A writer for the data folder that fails on request, as a full disk does,
// and otherwise writes as the program does. Header only: the support library
// itself links nothing of the client.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "storage/file_writer.h"

namespace qn::test {

class FailingWriter final : public FileWriter {
 public:
  // Every write fails with `error` from now on; an empty code writes again.
  void fail_with(std::error_code error) {
    code_ = error.value();
    category_ = &error.category();
  }
  void fail_with(std::errc error) { fail_with(std::make_error_code(error)); }
  void write_again() { code_ = 0; }
  // Writes refused so far.
  int refused() const { return refused_; }
  // Files written so far (refused ones not counted) under this file name.
  int written(const std::string& name) const {
    std::lock_guard lock(mu_);
    const auto it = written_.find(name);
    return it == written_.end() ? 0 : it->second;
  }

  WriteResult write(const std::filesystem::path& file,
                    std::span<const std::string_view> pieces) override {
    if (const int code = code_.load(); code != 0) {
      ++refused_;
      return WriteResult{std::error_code(code, *category_.load()), false};
    }
    WriteResult result = write_file_atomic(file, pieces);
    if (result) {
      std::lock_guard lock(mu_);
      ++written_[file.filename().string()];
    }
    return result;
  }

 private:
  std::atomic<int> code_{0};
  std::atomic<const std::error_category*> category_{&std::generic_category()};
  std::atomic<int> refused_{0};
  mutable std::mutex mu_;
  std::map<std::string, int> written_;
};

}  // namespace qn::test
