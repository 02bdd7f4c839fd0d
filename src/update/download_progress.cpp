/*
 * Formats download figures and redraws them on one console line. The caller passes running totals,
 * not increments, to update, which may be called for each piece because redraws are throttled. A
 * single finish at the end draws regardless of the throttle and moves to a new line.
 */
#include "update/download_progress.h"

#include <cstdio>

#include "platform/console.h"

namespace qn {
namespace {

std::string human_size(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // 1536 bytes are divided once and print as 1.5 KiB; the last unit has no ceiling, so larger
  // values stay in TiB.
  while (bytes >= 1024.0 && unit + 1 < std::size(units)) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  }
  return text;
}

constexpr std::chrono::milliseconds kRedrawEvery{200};

}  // namespace

std::string format_progress(std::uint64_t received, std::uint64_t total, double bytes_per_second) {
  std::string line = "  " + human_size(static_cast<double>(received));
  if (total > 0 && received <= total) {
    // Integer division rounds down, so 100% appears only once received equals total.
    line += " of " + human_size(static_cast<double>(total)) + " (" +
            std::to_string(received * 100 / total) + "%)";
  }
  return line + ", " + human_size(bytes_per_second) + "/s";
}

ProgressLine::ProgressLine(std::uint64_t total) : total_(total) {}

void ProgressLine::update(std::uint64_t received) {
  const auto now = Clock::now();
  // drawn_ lets the first update through at once, whatever last_draw_ holds.
  if (drawn_ && now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  draw(received);
}

void ProgressLine::finish(std::uint64_t received) {
  draw(received);
  console_out("\n");
}

void ProgressLine::draw(std::uint64_t received) {
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  // The average since construction, not the momentary speed.
  const double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0.0;
  // Carriage return, the line, then erase what a longer earlier line left.
  const std::string line = "\r" + format_progress(received, total_, rate) + "\x1b[K";
  console_out(line);
  drawn_ = true;
}

}  // namespace qn
