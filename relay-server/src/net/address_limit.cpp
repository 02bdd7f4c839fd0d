/*
 * Counts places per address under one mutex, and ties each place to a handle whose deleter returns
 * it.
 */
#include "net/address_limit.h"

#include <utility>

namespace qn::relay {

std::shared_ptr<void> AddressLimit::try_acquire(const std::string& address) {
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    // A new address starts at zero, which passes any non-zero bound, so a refusal never leaves an
    // empty entry behind.
    std::size_t& n = state->open[address];
    if (state->max != 0 && n >= state->max) return nullptr;
    ++n;
  }
  // Any non-null pointer will do; the deleter gives the place back.
  return std::shared_ptr<void>(state.get(), [state, address](void*) {
    std::lock_guard lock(state->mu);
    auto it = state->open.find(address);
    // Erasing at zero keeps the map to addresses with open connections.
    if (it != state->open.end() && --it->second == 0) state->open.erase(it);
  });
}

std::size_t AddressLimit::open(const std::string& address) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->open.find(address);
  return it == state_->open.end() ? 0 : it->second;
}

std::shared_ptr<void> join_places(std::shared_ptr<void> a, std::shared_ptr<void> b) {
  return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(std::move(a),
                                                                                  std::move(b));
}

}  // namespace qn::relay
