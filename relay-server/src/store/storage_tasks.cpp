/*
 * Worker threads take tasks from one queue in posting order and run them outside the lock, so a
 * slow task blocks neither posting nor the other workers.
 */
#include "store/storage_tasks.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/log.h"

namespace qn::relay {

StorageTasks::StorageTasks(unsigned threads, std::size_t max_queued) : max_queued_(max_queued) {
  // Zero threads still gives one, or queued tasks would never run.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { run(); });
}

StorageTasks::~StorageTasks() {
  {
    // Set under the lock, so a worker cannot miss it between testing its wait condition and going
    // to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins
}

bool StorageTasks::try_post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void StorageTasks::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, and everything has run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      log_line(LogLevel::Error, std::string("storage task: ") + e.what());
    }
  }
}

}  // namespace qn::relay
