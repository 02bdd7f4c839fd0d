/*
 * Appends time-stamped lines, in local time, to the update log.
 */
#include "update/update_log.h"

#include <chrono>
#include <ctime>
#include <fstream>

namespace qn {

void UpdateLog::line(const std::string& text) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string entry = std::string("[") + stamp + "] " + text + "\n";
  // Opened anew for each line and closed on return, so no entry sits in a buffer when the process
  // is replaced.
  std::ofstream out(file_, std::ios::binary | std::ios::app);
  out << entry;
}

}  // namespace qn
