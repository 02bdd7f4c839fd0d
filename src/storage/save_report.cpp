#include "storage/save_report.h"

#include <atomic>

#include "platform/console.h"

namespace qn {
namespace {

std::atomic<bool> failing{false};

}  // namespace

SaveResult save_result(const std::string& file, const WriteResult& written) {
  if (written) return {};
  return SaveResult{file, written.error.message()};
}

SaveResult report_save(SaveResult result) {
  if (result) {
    failing.store(false);
    return result;
  }
  if (!failing.exchange(true)) {
    const std::string line = "[!] Could not save " + result.file + ": " + result.reason + "\n";
    console_err(line);
  }
  return result;
}

}  // namespace qn
