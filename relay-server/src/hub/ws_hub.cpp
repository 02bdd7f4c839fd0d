/*
 * Maps each user to their open connections and passes messages, wake-ups and closes on to them.
 * The list is copied under mu_ and the connections are called after the lock is released, so one
 * of them can call back into the hub without deadlock, and the shared pointers keep it alive
 * meanwhile. A user has an entry only while at least one connection is listed, which is what
 * online() tests.
 */
#include "hub/ws_hub.h"

#include <algorithm>

namespace qn::relay {

void WsHub::add(const std::shared_ptr<PushTarget>& target) {
  std::lock_guard lock(mu_);
  by_user_[target->user_id()].push_back(target);
}

// Finds the connection by its pointer, so removing one that is not listed, or is already removed,
// does nothing. The target must still be alive, since its user_id() is read to find the list.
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
}

std::vector<std::shared_ptr<PushTarget>> WsHub::targets_of(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  auto it = by_user_.find(user_id);
  if (it == by_user_.end()) return {};
  return it->second;
}

void WsHub::deliver(const std::string& user_id, const HeldFrame& message) {
  // Connections take a new message straight away only if it follows the last one
  // they have; a later number overtaking an earlier one would make them skip it.
  for (const auto& t : targets_of(user_id)) t->deliver(message);
}

void WsHub::acknowledged(const std::string& user_id, std::int64_t seq) {
  // The hub is not told which connection the acknowledgement came from, so that one hears of it as
  // well.
  for (const auto& t : targets_of(user_id)) t->acknowledged(seq);
}

std::size_t WsHub::push(const std::string& user_id,
                        const std::shared_ptr<const std::string>& frame) {
  auto targets = targets_of(user_id);
  for (const auto& t : targets) t->send(frame);
  // Counts the connections listed when the copy was made; 0 means the user had none.
  return targets.size();
}

void WsHub::wake(const std::string& user_id, std::int64_t seq) {
  for (const auto& t : targets_of(user_id)) t->wake(seq);
}

void WsHub::wake_all() {
  for (const auto& t : all_targets()) t->wake(0);
}

bool WsHub::online(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  return by_user_.count(user_id) != 0;
}

std::size_t WsHub::count(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  auto it = by_user_.find(user_id);
  return it == by_user_.end() ? 0 : it->second.size();
}

std::vector<std::string> WsHub::users() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(by_user_.size());
  for (const auto& [user, list] : by_user_) out.push_back(user);
  return out;
}

std::vector<std::shared_ptr<PushTarget>> WsHub::all_targets() const {
  std::vector<std::shared_ptr<PushTarget>> all;
  std::lock_guard lock(mu_);
  for (const auto& [user, list] : by_user_) all.insert(all.end(), list.begin(), list.end());
  return all;
}

void WsHub::close_all() {
  // Works on a copy because closing connections remove themselves, which would otherwise change
  // the lists during the loop.
  for (const auto& t : all_targets()) t->close();
}

void WsHub::close_user(const std::string& user_id) {
  for (const auto& t : targets_of(user_id)) t->close();
}

void WsHub::clear() {
  std::lock_guard lock(mu_);
  by_user_.clear();
}

}  // namespace qn::relay
