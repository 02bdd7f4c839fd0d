/*
 * Turns file write outcomes into SaveResults, repeats attempts that met a held-open file, and
 * prints one error line per run of failures, remembered in a process-wide flag.
 */
#include "storage/save_report.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/console.h"

namespace qn {
namespace {

std::atomic<bool> failing{false};

constexpr auto kHeldOpenPatience = std::chrono::seconds(1);
constexpr auto kHeldOpenStep = std::chrono::milliseconds(20);

}  // namespace

SaveResult save_result(const std::string& file, const WriteResult& written) {
  if (written) return {};
  return SaveResult{file, written.error.message(), written.held_open};
}

SaveResult retry_while_held_open(const std::function<SaveResult()>& attempt) {
  const auto give_up = std::chrono::steady_clock::now() + kHeldOpenPatience;
  SaveResult result = attempt();
  // The deadline is checked before the sleep, so the last attempt may start a little after it.
  while (!result && result.held_open && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kHeldOpenStep);
    result = attempt();
  }
  return result;
}

SaveResult report_save(SaveResult result) {
  if (result) {
    failing.store(false);
    return result;
  }
  // exchange returns the previous value, so when several threads fail at once just one of them
  // prints.
  if (!failing.exchange(true)) {
    const std::string line = "[!] Could not save " + result.file + ": " + result.reason + "\n";
    console_err(line);
  }
  return result;
}

}  // namespace qn
