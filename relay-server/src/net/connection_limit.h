// Counts open connections (HTTP and push alike) against --max-connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace qn::relay {

class ConnectionLimit {
 public:
  explicit ConnectionLimit(std::size_t max) : state_(std::make_shared<State>(max)) {}

  // A place for one connection, given back when the last copy of the returned
  // handle goes; empty when every place is taken.
  std::shared_ptr<void> try_acquire();
  std::size_t open() const { return state_->open.load(); }

 private:
  struct State {
    explicit State(std::size_t m) : max(m) {}
    std::size_t max;
    std::atomic<std::size_t> open{0};
  };
  // Shared with the handles, which may outlive this object during shutdown.
  std::shared_ptr<State> state_;
};

}  // namespace qn::relay
