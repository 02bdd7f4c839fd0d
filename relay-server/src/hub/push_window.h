// Flow control of held messages on one authenticated push connection.
//
// Held messages reach a connection in arrival order: those stored before it
// opened are read from storage, new ones are handed over as they are stored.
// Both paths meet here. The connection keeps a cursor (every message numbered at
// or below it has been pushed on this connection, or has been acknowledged) and a
// window of messages pushed and not yet acknowledged. While the window is full,
// or storage may hold messages above the cursor that this connection has not
// read yet, new messages wait in storage and are read from there when the window
// opens again, so memory per connection stays bounded whatever the backlog.
//
// A message unacknowledged for the timeout (counted from when it was written to
// the socket) leaves the window without being pushed again on this connection;
// the next connection gets it. A client that never acknowledges some messages
// thus still receives the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace qn::relay {

class PushWindow {
 public:
  using Clock = std::chrono::steady_clock;

  PushWindow(std::size_t max_messages, std::size_t max_bytes, Clock::duration unacked_timeout)
      : max_messages_(max_messages), max_bytes_(max_bytes), unacked_timeout_(unacked_timeout) {}

  // Whether one more message may be pushed. The byte limit lets one message through
  // into an empty window whatever its size.
  bool has_room() const {
    return in_flight_.size() < max_messages_ && (in_flight_.empty() || bytes_ < max_bytes_);
  }
  // How many more messages the window takes, counting messages only.
  std::size_t free_places() const { return max_messages_ - in_flight_.size(); }
  std::int64_t cursor() const { return cursor_; }
  // Whether storage may hold messages above the cursor not yet read by this connection.
  bool behind() const { return behind_; }
  std::size_t in_flight() const { return in_flight_.size(); }

  // A message was just stored for the user (messages come in the order they were
  // numbered). True when it goes out now; false when it is already covered or must
  // wait in storage. `previous` is the user's number before it when known (-1:
  // unknown, and every earlier message reached this connection by this path or
  // from storage): a message that does not follow the cursor leaves a gap, which
  // only storage can fill.
  bool offer_live(std::int64_t seq, std::size_t bytes, std::int64_t previous = -1);
  // A message read from storage (above the cursor, in order). True when it goes out
  // now; false when the window is full (it stays in storage for the next read).
  bool offer_held(std::int64_t seq, std::size_t bytes);
  // Storage held nothing more above the cursor when it was last read.
  void caught_up() { behind_ = false; }
  // Storage may hold more above the cursor: a message stored by another node,
  // whose news carried its number only.
  void fall_behind() { behind_ = true; }

  // The message's frame has left for the client: its acknowledgement time starts.
  void written(std::int64_t seq, Clock::time_point now);
  // The message was acknowledged (from any connection): it leaves the window.
  void acknowledged(std::int64_t seq);
  // Forgets written messages unacknowledged past the timeout. Returns when the next
  // one runs out, if any is waiting.
  std::optional<Clock::time_point> expire(Clock::time_point now);

 private:
  struct InFlight {
    std::size_t bytes = 0;
    std::optional<Clock::time_point> deadline;  // set once written
  };
  void take(std::int64_t seq, std::size_t bytes);

  std::size_t max_messages_;
  std::size_t max_bytes_;
  Clock::duration unacked_timeout_;
  std::map<std::int64_t, InFlight> in_flight_;
  std::size_t bytes_ = 0;
  std::int64_t cursor_ = 0;
  bool behind_ = true;  // a new connection first reads what is held
};

}  // namespace qn::relay
