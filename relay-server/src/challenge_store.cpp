/*
 * Issues random single-use challenges and redeems each for the user it was issued to. The live map
 * holds the challenges with their expiry, and a second map counts them per user. Both change
 * together under the mutex, so each removal must also lower the owner's count, which is dropped at
 * zero.
 */
#include "challenge_store.h"

#include <sodium.h>

#include "quillnest_crypto.h"

namespace qn::relay {
namespace {

// Bounds on memory: nobody needs more than a few challenges in flight, and the
// endpoint is open to anyone.
constexpr std::size_t kMaxPerUser = 16;
constexpr std::size_t kMaxLive = 100'000;

}  // namespace

void ChallengeStore::purge_expired_locked(Clock::time_point now) {
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->second.expires <= now) {
      auto u = per_user_.find(it->second.user_id);
      if (u != per_user_.end() && --u->second == 0) per_user_.erase(u);
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::string> ChallengeStore::issue(const std::string& user_id) {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  // A purge scans the whole map, so it runs at most once a second unless the map is full.
  if (now >= next_purge_ || live_.size() >= kMaxLive) {
    purge_expired_locked(now);
    next_purge_ = now + std::chrono::seconds(1);
  }
  if (live_.size() >= kMaxLive) return std::nullopt;
  if (per_user_[user_id] >= kMaxPerUser) return std::nullopt;

  std::uint8_t raw[32];
  randombytes_buf(raw, sizeof raw);
  std::string challenge = crypto::hex_encode(raw, sizeof raw);
  live_.emplace(challenge, Entry{user_id, now + lifetime_});
  ++per_user_[user_id];
  return challenge;
}

bool ChallengeStore::consume(const std::string& challenge, const std::string& user_id) {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = live_.find(challenge);
  if (it == live_.end()) return false;
  // Expiry is exclusive, matching the purge: a challenge expiring exactly now is refused. The
  // entry is erased even on a mismatch, so a wrong user id uses it up.
  bool ok = it->second.user_id == user_id && it->second.expires > now;
  auto u = per_user_.find(it->second.user_id);
  if (u != per_user_.end() && --u->second == 0) per_user_.erase(u);
  live_.erase(it);
  return ok;
}

}  // namespace qn::relay
