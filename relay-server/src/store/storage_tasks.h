// A few threads that run the storage calls of requests, so that no io thread
// waits for the database: the io thread hands the call over and goes on; the
// call answers from its own thread when it is done. The queue is bounded: when
// the database falls behind, a request is refused at once (the caller answers
// 503) instead of piling up memory and latency without end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qn::relay {

class StorageTasks {
 public:
  StorageTasks(unsigned threads, std::size_t max_queued);
  // Runs what is still queued, then stops.
  ~StorageTasks();
  StorageTasks(const StorageTasks&) = delete;
  StorageTasks& operator=(const StorageTasks&) = delete;

  // Queues `task`; false (and `task` dropped unrun) when max_queued tasks are
  // already waiting. A task must catch what it throws: an escaping exception
  // is logged and the thread goes on.
  bool try_post(std::function<void()> task);

 private:
  void run();

  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: start once everything above exists
};

}  // namespace qn::relay
