#include "net/connection_limit.h"

namespace qn::relay {

std::shared_ptr<void> ConnectionLimit::try_acquire() {
  auto& open = state_->open;
  std::size_t n = open.load();
  do {
    if (n >= state_->max) return nullptr;
  } while (!open.compare_exchange_weak(n, n + 1));
  // Any non-null pointer will do; the deleter gives the place back.
  return std::shared_ptr<void>(state_.get(), [state = state_](void*) { --state->open; });
}

}  // namespace qn::relay
