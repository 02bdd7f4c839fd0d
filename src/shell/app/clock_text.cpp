/*
 * Breaks a Unix time in milliseconds into a date and a clock with integer arithmetic alone, then
 * formats them. The offset for the chosen zone goes into the breakdown, whose result the two text
 * functions print. Divisions that may see a negative value round down, which keeps times before
 * 1970 on the right day.
 */
#include "shell/app/clock_text.h"

#include <cstdio>

#include "platform/local_time.h"

namespace qn {

namespace {

// Plain division rounds towards zero: -1 / 1000 is 0, while this gives -1. The divisor must not be
// zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

int zone_offset_minutes(std::int64_t unix_ms, TimeZoneChoice zone) {
  if (zone == TimeZoneChoice::Utc) return 0;
  return utc_offset_minutes(floor_div(unix_ms, 1000));
}

CivilTime civil_time(std::int64_t unix_ms, int offset_minutes) {
  // Minutes since the epoch never overflow when shifted, whatever the peer sent.
  const std::int64_t minutes = floor_div(unix_ms, 60'000) + offset_minutes;
  const std::int64_t days = floor_div(minutes, 1440);
  // Always 0 to 1439. For -1 ms at offset 0, minutes and days are both -1, which leaves 1439, or
  // 23:59 on 1969-12-31.
  const std::int64_t in_day = minutes - days * 1440;
  CivilTime t;
  t.hour = static_cast<int>(in_day / 60);
  t.minute = static_cast<int>(in_day % 60);
  // Days to a civil date: eras of 400 years, each 146097 days long.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so a leap day ends the year, and January and February belong to the
  // next civil year. For 1970-01-01, era is 4, yoe 369, doy 306 and mp 10: day 1, month 1, year
  // 369 + 1600 + 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  return t;
}

std::string date_text(const CivilTime& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(t.year), t.month,
                t.day);
  return text;
}

std::string clock_text(const CivilTime& t) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", t.hour, t.minute);
  return text;
}

}  // namespace qn
