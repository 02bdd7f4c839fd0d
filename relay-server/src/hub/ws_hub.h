// The open push connections, by user. A user may hold several (devices, or a
// stale connection not yet noticed): every one of them gets every message.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qn::relay {

// A held message as it goes out: its number and its delivered form.
struct HeldFrame {
  std::int64_t seq = 0;
  std::shared_ptr<const std::string> text;
  std::int64_t previous = -1;  // see StoreOutcome::previous
};

// What the hub needs of a connection; the WebSocket session implements it.
class PushTarget {
 public:
  virtual ~PushTarget() = default;
  virtual const std::string& user_id() const = 0;
  // Queues a frame that is not a held message (a receipt); never blocks.
  virtual void send(std::shared_ptr<const std::string> frame) = 0;
  // A held message just stored for the user; never blocks.
  virtual void deliver(const HeldFrame& message) = 0;
  // A held message of the user was acknowledged and removed; never blocks.
  virtual void acknowledged(std::int64_t seq) = 0;
  // A message numbered `seq` (0: perhaps several, numbers unknown) was stored
  // for the user, possibly by another node: read it from storage. Never blocks.
  virtual void wake(std::int64_t seq) = 0;
  virtual void close() = 0;
};

class WsHub {
 public:
  void add(const std::shared_ptr<PushTarget>& target);
  void remove(const PushTarget* target);

  // Hands a just stored message to every connection of `user_id`. Callers hand
  // messages over in the order they were numbered (the group commit's
  // completions run one at a time, in commit order), so every connection sees
  // them in that order.
  void deliver(const std::string& user_id, const HeldFrame& message);
  // Tells every connection of `user_id` that its message `seq` is gone.
  void acknowledged(const std::string& user_id, std::int64_t seq);

  // Sends `frame` to every connection of `user_id`; returns how many there were.
  std::size_t push(const std::string& user_id, const std::shared_ptr<const std::string>& frame);

  // Tells every connection of `user_id` (or of everyone) to read what storage
  // holds for it: news from other nodes carry numbers, not messages.
  void wake(const std::string& user_id, std::int64_t seq);
  void wake_all();

  bool online(const std::string& user_id) const;
  std::size_t count(const std::string& user_id) const;
  std::vector<std::string> users() const;

  // Closes every connection (shutdown); they remove themselves as they end.
  void close_all();
  // Closes every connection of `user_id` (its keys were replaced).
  void close_user(const std::string& user_id);
  // Forgets every connection without closing (after the event loop has stopped).
  void clear();

 private:
  std::vector<std::shared_ptr<PushTarget>> targets_of(const std::string& user_id) const;
  std::vector<std::shared_ptr<PushTarget>> all_targets() const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<PushTarget>>> by_user_;
};

}  // namespace qn::relay
