/*
 * Decides which held messages go out on a connection now and which wait in storage. Both offers
 * end in take(), which moves the cursor up and counts the bytes until acknowledged() or expire()
 * releases them. The cursor never moves back, so a released message is not accepted again.
 */
#include "hub/push_window.h"

namespace qn::relay {

void PushWindow::take(std::int64_t seq, std::size_t bytes) {
  in_flight_[seq] = InFlight{bytes, std::nullopt};
  bytes_ += bytes;
  cursor_ = seq;
}

bool PushWindow::offer_live(std::int64_t seq, std::size_t bytes, std::int64_t previous) {
  if (seq <= cursor_) return false;  // read from storage already
  // With the cursor at 5, message 7 with previous 6 shows that 6 is missing, so 7 waits; later
  // ones wait too until caught_up().
  if (behind_ || !has_room() || (previous >= 0 && previous != cursor_)) {
    // Older messages wait in storage, or there is no room: this one waits
    // there too, so the order holds.
    behind_ = true;
    return false;
  }
  take(seq, bytes);
  return true;
}

bool PushWindow::offer_held(std::int64_t seq, std::size_t bytes) {
  if (seq <= cursor_) return false;
  if (!has_room()) return false;
  take(seq, bytes);
  return true;
}

void PushWindow::written(std::int64_t seq, Clock::time_point now) {
  auto it = in_flight_.find(seq);
  // An acknowledgement may come before the write is reported; the entry is then gone and no
  // deadline is needed.
  if (it != in_flight_.end()) it->second.deadline = now + unacked_timeout_;
}

void PushWindow::acknowledged(std::int64_t seq) {
  auto it = in_flight_.find(seq);
  if (it == in_flight_.end()) return;
  bytes_ -= it->second.bytes;
  in_flight_.erase(it);
}

std::optional<PushWindow::Clock::time_point> PushWindow::expire(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    const auto& deadline = it->second.deadline;
    if (deadline && *deadline <= now) {
      bytes_ -= it->second.bytes;
      it = in_flight_.erase(it);
      continue;
    }
    if (deadline && (!next || *deadline < *next)) next = deadline;
    ++it;
  }
  return next;
}

}  // namespace qn::relay
