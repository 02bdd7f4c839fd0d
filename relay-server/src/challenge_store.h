// Live authentication challenges: random, short-lived, each valid once for one user.
//
// The endpoint that issues them is open to anyone, so live challenges are bounded
// per requesting address, per user and address, and overall. Going past a bound
// never refuses the request: it replaces the oldest challenge within that bound.
// A flood from one address thus only churns that address's own challenges, and
// nobody can keep an owner from getting a challenge of their own; to take away
// one just issued, a flood would have to go through the whole pool (or, from the
// owner's own address, through that address's share) in the moment between issue
// and use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace qn::relay {

class ChallengeStore {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t per_user_and_address = 8;
    std::size_t per_address = 32;
    std::size_t overall = 100'000;
  };

  explicit ChallengeStore(std::chrono::milliseconds lifetime) : ChallengeStore(lifetime, {}) {}
  ChallengeStore(std::chrono::milliseconds lifetime, Limits limits)
      : lifetime_(lifetime), limits_(limits) {}

  // A new challenge for `user_id`, requested from `address`: 64 lowercase hex
  // characters from the secure random source.
  std::string issue(const std::string& user_id, const std::string& address);

  // Removes `challenge` whatever the outcome; true if it was live and issued to `user_id`.
  bool consume(const std::string& challenge, const std::string& user_id);

 private:
  struct Entry {
    std::string user_id;
    std::string address;
    Clock::time_point expires;
    std::uint64_t order = 0;
  };
  using Live = std::unordered_map<std::string, Entry>;

  void erase_locked(Live::iterator it);
  void evict_oldest_locked(const std::set<std::uint64_t>& scope);
  void purge_expired_locked(Clock::time_point now);
  static std::string pair_key(const std::string& user_id, const std::string& address);

  std::chrono::milliseconds lifetime_;
  Limits limits_;
  std::mutex mu_;
  Live live_;
  std::uint64_t next_order_ = 0;
  // Issue order -> challenge: the oldest first, and so also the first to expire.
  std::map<std::uint64_t, std::string> by_order_;
  std::unordered_map<std::string, std::set<std::uint64_t>> by_address_;
  std::unordered_map<std::string, std::set<std::uint64_t>> by_user_and_address_;
};

}  // namespace qn::relay
