#include "platform/local_time.h"

#include <ctime>

namespace qn {

int utc_offset_minutes(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
#ifdef _WIN32
  // No tm_gmtoff: the offset is the local broken-down time read back as UTC.
  if (localtime_s(&local, &t) != 0) return 0;
  const std::time_t as_utc = _mkgmtime(&local);
  if (as_utc == static_cast<std::time_t>(-1)) return 0;
  return static_cast<int>((as_utc - t) / 60);
#else
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
#endif
}

}  // namespace qn
