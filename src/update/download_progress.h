// The progress line of a download on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qn {

// "  1.5 MiB of 12.0 MiB (12%), 640.0 KiB/s": sizes in binary units; without
// a known size (0) or once more arrived than announced, no total or percentage.
std::string format_progress(std::uint64_t received, std::uint64_t total, double bytes_per_second);

// Redraws the line in place, at most a few times a second.
class ProgressLine {
 public:
  explicit ProgressLine(std::uint64_t total);
  void update(std::uint64_t received);
  // Draws the final figures and ends the line.
  void finish(std::uint64_t received);

 private:
  void draw(std::uint64_t received);
  using Clock = std::chrono::steady_clock;
  std::uint64_t total_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_draw_{};
  bool drawn_ = false;
};

}  // namespace qn
