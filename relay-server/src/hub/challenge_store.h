// Live authentication challenges of a single relay, in its memory: random,
// short-lived, each valid once for one user. Bounds as in challenge_book.h.
// A flood from one address thus only churns that address's own challenges, and
// nobody can keep an owner from getting a challenge of their own. Within an
// address's share, each id keeps its newest challenge (a reserved place): a
// flood for other ids from the owner's own address (people behind one NAT)
// cannot take away the one just issued. To take it away, a flood would have to
// go through the whole pool in the moment between issue and use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "hub/challenge_book.h"

namespace qn::relay {

class ChallengeStore final : public ChallengeBook {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChallengeStore(std::chrono::milliseconds lifetime) : ChallengeStore(lifetime, {}) {}
  ChallengeStore(std::chrono::milliseconds lifetime, Limits limits)
      : lifetime_(lifetime), limits_(limits) {}

  std::string issue(const std::string& user_id, const std::string& address) override;
  bool consume(const std::string& challenge, const std::string& user_id) override;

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
  // The oldest in `scope` that is not the newest of its id and address (the
  // requester's own pair excepted); nothing when every one is.
  void evict_oldest_unreserved_locked(const std::set<std::uint64_t>& scope,
                                      const std::string& requesting_pair);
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
