#include "store/group_commit.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "common/log.h"

namespace qn::relay {

GroupCommit::GroupCommit(Storage& storage, Limits limits, Runner runner)
    : storage_(storage), limits_(limits), runner_(std::move(runner)) {
  for (unsigned i = 0; i < std::max(1u, limits_.writers); ++i) {
    writers_.emplace_back([this] { run(); });
  }
}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_writer_.notify_all();
  for (auto& w : writers_) w.join();
}

void GroupCommit::submit(QueuedChange&& change, Completion done) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return queue_.size() < limits_.max_queued || stopping_; });
  const bool was_empty = queue_.empty();
  queue_.push_back({std::move(change), std::move(done)});
  lock.unlock();
  // A writer sleeps only on an empty queue; otherwise one will find this one.
  // With several, a sleeping one is woken to take it alongside a busy one.
  if (was_empty || writers_.size() > 1) wake_writer_.notify_one();
}

void GroupCommit::run() {
  std::vector<Entry> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_writer_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, and everything is committed
      if (limits_.max_wait.count() > 0 && queue_.size() < limits_.max_batch && !stopping_) {
        wake_writer_.wait_for(lock, limits_.max_wait, [&] {
          return queue_.size() >= limits_.max_batch || stopping_;
        });
      }
      const std::size_t n = std::min(queue_.size(), limits_.max_batch);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    room_.notify_all();
    commit(batch);
    batch = {};  // the runner may still hold the last one
  }
}

void GroupCommit::commit(std::vector<Entry>& batch) {
  std::vector<QueuedChange*> changes;
  changes.reserve(batch.size());
  for (auto& e : batch) changes.push_back(&e.change);
  CommitStatus status = CommitStatus::Committed;
  try {
    storage_.commit_changes(changes);
  } catch (const StorageError& e) {
    log_line(LogLevel::Error, std::string("storage: ") + e.what());
    status = CommitStatus::StorageFailed;
  } catch (const std::exception& e) {
    log_line(LogLevel::Error, std::string("internal error: ") + e.what());
    status = CommitStatus::InternalError;
  }
  auto complete = [entries = std::make_shared<std::vector<Entry>>(std::move(batch)), status] {
    for (auto& e : *entries) {
      try {
        e.done(e.change, status);
      } catch (const std::exception& ex) {
        // One completion's fault must not keep the others from answering.
        log_line(LogLevel::Error, std::string("after commit: ") + ex.what());
      }
    }
  };
  if (runner_) {
    runner_(std::move(complete));
  } else {
    complete();
  }
}

}  // namespace qn::relay
