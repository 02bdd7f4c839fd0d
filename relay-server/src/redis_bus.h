// Publish/subscribe over Redis: every node publishes its news on one channel
// and hears everyone's. The bus may lose news (Redis restarts, a node cannot
// reach it for a while): nothing depends on it but the speed of delivery,
// since every message stays in the database until acknowledged.
//
// Two threads of its own, so no request thread ever waits on Redis: one
// publishes what publish() queued (a bounded queue: past the bound the oldest
// news is dropped, and said so in the log), one listens. Both reconnect with a
// growing pause after a failure, and the listener reports every (re)start of
// its subscription, after which news may have been missed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qn::relay {

class RedisBus {
 public:
  using OnMessage = std::function<void(const std::string& payload)>;
  using OnSubscribed = std::function<void()>;

  // Throws std::invalid_argument for a URL that is not redis://HOST:PORT.
  RedisBus(const std::string& url, std::string channel, OnMessage on_message,
           OnSubscribed on_subscribed);
  ~RedisBus();
  RedisBus(const RedisBus&) = delete;
  RedisBus& operator=(const RedisBus&) = delete;

  // Queues `payload` for the channel; never blocks.
  void publish(std::string payload);

 private:
  void run_publisher();
  void run_listener();
  // Sleeps `pause` unless stopping; returns false when stopping.
  bool pause(std::chrono::milliseconds pause);

  std::string host_;
  int port_ = 0;
  const std::string channel_;
  const OnMessage on_message_;
  const OnSubscribed on_subscribed_;

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> outbox_;
  std::size_t dropped_ = 0;
  std::thread publisher_;
  std::thread listener_;
};

}  // namespace qn::relay
