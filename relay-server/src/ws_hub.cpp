/*
 * Keeps push targets by user and, for authenticated ones, a count per remote and user, both under
 * one mutex. Adding and removing a target updates the two together, so the queries are plain
 * lookups. Sending and closing work on a copied list after the lock is released.
 */
#include "ws_hub.h"

#include <algorithm>

namespace qn::relay {

void WsHub::add(const std::shared_ptr<PushTarget>& target) {
  std::lock_guard lock(mu_);
  by_user_[target->user_id()].push_back(target);
  if (target->authenticated()) ++authenticated_[target->remote()][target->user_id()];
}

void WsHub::remove(const PushTarget* target) {
  std::lock_guard lock(mu_);
  auto it = by_user_.find(target->user_id());
  if (it == by_user_.end()) return;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(),
                          [&](const auto& p) { return p.get() == target; });
  if (pos == list.end()) return;
  list.erase(pos);
  if (list.empty()) by_user_.erase(it);
  // The target must answer as it did when added, or the count drifts.
  if (target->authenticated()) {
    auto r = authenticated_.find(target->remote());
    if (r != authenticated_.end()) {
      auto u = r->second.find(target->user_id());
      // Emptied entries are erased because the queries only test whether a key exists: with two
      // connections the count goes 2, 1, and the user disappears with the second.
      if (u != r->second.end() && --u->second == 0) r->second.erase(u);
      if (r->second.empty()) authenticated_.erase(r);
    }
  }
}

std::size_t WsHub::push(const std::string& user_id,
                        const std::shared_ptr<const std::string>& frame) {
  std::vector<std::shared_ptr<PushTarget>> targets;
  {
    std::lock_guard lock(mu_);
    auto it = by_user_.find(user_id);
    if (it == by_user_.end()) return 0;
    // The copied pointers keep targets alive if they are removed meanwhile, and let send call back
    // into the hub without deadlock.
    targets = it->second;
  }
  for (const auto& t : targets) t->send(frame);
  // Counts targets handed the frame, not confirmed deliveries.
  return targets.size();
}

bool WsHub::online(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  return by_user_.count(user_id) != 0;
}

bool WsHub::authenticated_from(const std::string& user_id, const std::string& remote) const {
  std::lock_guard lock(mu_);
  auto r = authenticated_.find(remote);
  return r != authenticated_.end() && r->second.count(user_id) != 0;
}

bool WsHub::any_authenticated_from(const std::string& remote) const {
  std::lock_guard lock(mu_);
  return authenticated_.count(remote) != 0;
}

void WsHub::close_all() {
  std::vector<std::shared_ptr<PushTarget>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [user, list] : by_user_) all.insert(all.end(), list.begin(), list.end());
  }
  for (const auto& t : all) t->close();
}

void WsHub::clear() {
  std::lock_guard lock(mu_);
  by_user_.clear();
  authenticated_.clear();
}

}  // namespace qn::relay
