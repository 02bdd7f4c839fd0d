// Times of messages as the user reads them: a date and a clock, in UTC or in
// the local zone as the settings choose. Timestamps come from peers, so any
// 64-bit value must format without overflow.
#pragma once

#include <cstdint>
#include <string>

namespace qn {

enum class TimeZoneChoice { Utc, Local };

struct CivilTime {
  std::int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0;
};

// Minutes to add to UTC for `zone` at `unix_ms`.
int zone_offset_minutes(std::int64_t unix_ms, TimeZoneChoice zone);

// `unix_ms` shifted by `offset_minutes`, broken down (proleptic Gregorian).
CivilTime civil_time(std::int64_t unix_ms, int offset_minutes);

std::string date_text(const CivilTime& t);   // "2026-12-18"
std::string clock_text(const CivilTime& t);  // "09:05"

}  // namespace qn
