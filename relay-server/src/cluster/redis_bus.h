// Notices between nodes over Redis, sent only where they are needed. Each
// node listens on a channel of its own and keeps, for every user it holds push
// connections for, an entry in that user's hash in Redis (node -> until when,
// by Redis's clock), renewed every third of the lease. A notice for a user is
// handed to a script in Redis that publishes it on the channels of the nodes
// listed there, so a notice costs the bus the same however many nodes there
// are. The bus may lose news (Redis restarts, a node cannot reach it for a
// while): nothing depends on it but the speed of delivery, since every message
// stays in the database until acknowledged.
//
// A node's entry for a user is written before that user's connections are
// told to read storage (on_registered): a message stored elsewhere before the
// entry existed is found by that read, any later one is announced to the node.
//
// Two threads of its own, so no request thread ever waits on Redis: one sends
// what was queued (a bounded queue: past the bound the oldest news is dropped,
// and said so in the log), one listens. Both reconnect with a growing pause
// after a failure, and the listener reports every (re)start of its
// subscription, after which news may have been missed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qn::relay {

class RedisBus {
 public:
  using OnMessage = std::function<void(const std::string& payload)>;
  // The subscription (re)started, or this node's entries were written again
  // after Redis lost them: news may have been missed, storage has it.
  using OnResync = std::function<void()>;
  using OnRegistered = std::function<void(const std::string& user)>;
  // Whether this node holds push connections for a user now, and for whom.
  using Holds = std::function<bool(const std::string& user)>;
  using Held = std::function<std::vector<std::string>()>;

  struct Callbacks {
    OnMessage on_message;
    OnResync on_resync;
    OnRegistered on_registered;
    Holds holds;
    Held held;
  };

  // Throws std::invalid_argument for a URL that is not redis://HOST:PORT.
  RedisBus(const std::string& url, std::string node_id, std::chrono::milliseconds lease,
           Callbacks callbacks);
  ~RedisBus();
  RedisBus(const RedisBus&) = delete;
  RedisBus& operator=(const RedisBus&) = delete;

  // Queues `payload` for the nodes holding `user`'s connections (this one
  // left out); never blocks.
  void publish_to(const std::string& user, std::string payload);
  // This node's connections of `user` changed: its entry is written or
  // removed as holds(user) says when it is sent; never blocks.
  void changed(const std::string& user);

 private:
  struct Command {
    enum class Kind { Route, Presence };
    Kind kind = Kind::Route;
    std::string user;
    std::string payload;
  };

  void queue(Command command);
  void run_publisher();
  void run_listener();
  // Sleeps `pause` unless stopping; returns false when stopping.
  bool pause(std::chrono::milliseconds pause);

  std::string host_;
  int port_ = 0;
  const std::string node_id_;
  const std::chrono::milliseconds lease_;
  const Callbacks callbacks_;

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Command> outbox_;
  std::size_t dropped_ = 0;
  std::thread publisher_;
  std::thread listener_;
};

// The Redis names the bus uses: a node's channel and a user's hash of nodes.
std::string bus_channel(const std::string& node_id);
std::string bus_user_key(const std::string& user);

}  // namespace qn::relay
