// Live authentication challenges: random, short-lived, each valid once for one user.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qn::relay {

class ChallengeStore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChallengeStore(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}

  // A new challenge for `user_id` (64 lowercase hex from the secure random
  // source), or nullopt when too many are pending.
  std::optional<std::string> issue(const std::string& user_id);

  // Removes `challenge` whatever the outcome; true if it was live and issued to `user_id`.
  bool consume(const std::string& challenge, const std::string& user_id);

 private:
  struct Entry {
    std::string user_id;
    Clock::time_point expires;
  };
  void purge_expired_locked(Clock::time_point now);

  std::chrono::milliseconds lifetime_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> live_;
  std::unordered_map<std::string, std::size_t> per_user_;
  Clock::time_point next_purge_{};
};

}  // namespace qn::relay
