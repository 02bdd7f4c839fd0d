/*
 * Keeps live challenges in memory and bounds their number. Each one is stored in live_ under its
 * text, and its order number is held in three indexes: by issue, by address, and by user with
 * address. issue() drops what has expired, makes room within each bound and adds to all four;
 * removals go through erase_locked, which keeps them in step. Methods ending in _locked need the
 * caller to hold mu_.
 */
#include "hub/challenge_store.h"

#include <sodium.h>

#include "quillnest_crypto.h"

namespace qn::relay {

std::string new_challenge_text() {
  std::uint8_t raw[32];
  randombytes_buf(raw, sizeof raw);
  return crypto::hex_encode(raw, sizeof raw);
}

std::string ChallengeStore::pair_key(const std::string& user_id, const std::string& address) {
  // The separator keeps pairs apart: "a" with "bc" and "ab" with "c" would otherwise both give
  // "abc".
  return user_id + '\n' + address;
}

// Sets left empty are removed, so the indexes do not grow with every address ever seen. A caller's
// scope may be one of those sets, so it must not be touched after this call. The entry itself goes
// last because `e` refers to it.
void ChallengeStore::erase_locked(Live::iterator it) {
  const Entry& e = it->second;
  auto drop = [&](auto& index, const std::string& key) {
    auto s = index.find(key);
    if (s == index.end()) return;
    s->second.erase(e.order);
    if (s->second.empty()) index.erase(s);
  };
  drop(by_address_, e.address);
  drop(by_user_and_address_, pair_key(e.user_id, e.address));
  by_order_.erase(e.order);
  live_.erase(it);
}

void ChallengeStore::evict_oldest_locked(const std::set<std::uint64_t>& scope) {
  if (scope.empty()) return;
  auto o = by_order_.find(*scope.begin());
  if (o == by_order_.end()) return;
  auto it = live_.find(o->second);
  if (it != live_.end()) erase_locked(it);
}

void ChallengeStore::evict_oldest_unreserved_locked(const std::set<std::uint64_t>& scope,
                                                    const std::string& requesting_pair) {
  // With orders 1 and 3 held by A and 2 by B, a request from C removes 1, since A still has 3.
  // With only 1 for A and 2 for B, C's request removes nothing, while a request from A would
  // remove 1.
  for (std::uint64_t order : scope) {
    auto o = by_order_.find(order);
    if (o == by_order_.end()) continue;
    auto it = live_.find(o->second);
    if (it == live_.end()) continue;
    const std::string pair = pair_key(it->second.user_id, it->second.address);
    // The requester's own newest is about to be replaced as its reserved one.
    const bool reserved =
        pair != requesting_pair && *by_user_and_address_.at(pair).rbegin() == order;
    if (reserved) continue;
    erase_locked(it);
    return;
  }
  // Every challenge here is the one place of a different id: the bound is
  // passed by one (the overall bound still holds).
}

void ChallengeStore::purge_expired_locked(Clock::time_point now) {
  // One lifetime for all, so issue order is expiry order.
  while (!by_order_.empty()) {
    auto it = live_.find(by_order_.begin()->second);
    if (it == live_.end()) {
      by_order_.erase(by_order_.begin());
      continue;
    }
    if (it->second.expires > now) break;
    erase_locked(it);
  }
}

std::string ChallengeStore::issue(const std::string& user_id, const std::string& address) {
  auto now = Clock::now();
  std::string challenge = new_challenge_text();

  std::lock_guard lock(mu_);
  purge_expired_locked(now);
  const std::string pair = pair_key(user_id, address);
  if (auto s = by_user_and_address_.find(pair);
      s != by_user_and_address_.end() && s->second.size() >= limits_.per_user_and_address) {
    evict_oldest_locked(s->second);
  }
  // Looked up after the eviction above, which may have freed a place: 32 has then become 31 and
  // nothing more is removed.
  if (auto s = by_address_.find(address);
      s != by_address_.end() && s->second.size() >= limits_.per_address) {
    evict_oldest_unreserved_locked(s->second, pair);
  }
  // No place is reserved here: the oldest challenge goes, whoever holds it.
  if (live_.size() >= limits_.overall && !by_order_.empty()) {
    auto it = live_.find(by_order_.begin()->second);
    if (it != live_.end()) erase_locked(it);
  }

  const std::uint64_t order = ++next_order_;
  live_.emplace(challenge, Entry{user_id, address, now + lifetime_, order});
  by_order_.emplace(order, challenge);
  by_address_[address].insert(order);
  by_user_and_address_[pair].insert(order);
  return challenge;
}

bool ChallengeStore::consume(const std::string& challenge, const std::string& user_id) {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = live_.find(challenge);
  if (it == live_.end()) return false;
  // Worked out before the erase, which destroys the entry `it` points to.
  bool ok = it->second.user_id == user_id && it->second.expires > now;
  erase_locked(it);
  return ok;
}

}  // namespace qn::relay
