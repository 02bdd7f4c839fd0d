// Counts open connections per remote address against
// --max-connections-per-address, so one address cannot take every place of
// --max-connections.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qn::relay {

class AddressLimit {
 public:
  // `max` 0: no bound.
  explicit AddressLimit(std::size_t max) : state_(std::make_shared<State>(max)) {}

  // A place for one connection from `address`, given back when the last copy
  // of the returned handle goes; empty when the address holds every place it may.
  std::shared_ptr<void> try_acquire(const std::string& address);
  std::size_t open(const std::string& address) const;

 private:
  struct State {
    explicit State(std::size_t m) : max(m) {}
    std::size_t max;
    mutable std::mutex mu;
    std::unordered_map<std::string, std::size_t> open;  // no entry: none open
  };
  // Shared with the handles, which may outlive this object during shutdown.
  std::shared_ptr<State> state_;
};

// One handle that holds both places and gives both back together.
std::shared_ptr<void> join_places(std::shared_ptr<void> a, std::shared_ptr<void> b);

}  // namespace qn::relay
