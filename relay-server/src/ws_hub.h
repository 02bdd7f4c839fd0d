// The open push connections, by user. A user may hold several (devices, or a
// stale connection not yet noticed): pushes go to all of them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qn::relay {

// What the hub needs of a connection; the WebSocket session implements it.
class PushTarget {
 public:
  virtual ~PushTarget() = default;
  virtual const std::string& user_id() const = 0;
  virtual const std::string& remote() const = 0;
  virtual bool authenticated() const = 0;
  // Queues one text frame; never blocks.
  virtual void send(std::shared_ptr<const std::string> frame) = 0;
  virtual void close() = 0;
};

class WsHub {
 public:
  void add(const std::shared_ptr<PushTarget>& target);
  void remove(const PushTarget* target);

  // Sends `frame` to every connection of `user_id`; returns how many there were.
  std::size_t push(const std::string& user_id, const std::shared_ptr<const std::string>& frame);

  bool online(const std::string& user_id) const;
  // Whether `user_id` holds an authenticated connection from `remote`.
  bool authenticated_from(const std::string& user_id, const std::string& remote) const;
  // Whether anyone holds an authenticated connection from `remote`.
  bool any_authenticated_from(const std::string& remote) const;

  // Closes every connection (shutdown); they remove themselves as they end.
  void close_all();
  // Forgets every connection without closing (after the event loop has stopped).
  void clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<PushTarget>>> by_user_;
  // remote address -> user -> number of authenticated connections
  std::unordered_map<std::string, std::map<std::string, int>> authenticated_;
};

}  // namespace qn::relay
