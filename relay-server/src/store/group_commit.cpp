/*
 * Gathers changes from many threads into shared transactions. submit puts each change in a lane
 * picked by its owner's hash, blocking while too many are queued; the lane's one thread, in run,
 * takes a batch from the front, and commit stores it and passes the completions on with the
 * outcome. One mutex guards the queues, the queued count and the stop flag, but is not held during
 * a commit, so submitters can keep queueing meanwhile.
 */
#include "store/group_commit.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "common/log.h"

namespace qn::relay {

GroupCommit::GroupCommit(Storage& storage, Limits limits, Runner runner)
    : storage_(storage), limits_(limits), runner_(std::move(runner)) {
  // Zero writers still makes one lane, since writer_for divides by the number of lanes.
  const unsigned n = std::max(1u, limits_.writers);
  for (unsigned i = 0; i < n; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (unsigned i = 0; i < n; ++i) {
    writers_.emplace_back([this, &lane = *lanes_[i]] { run(lane); });
  }
}

GroupCommit::~GroupCommit() {
  {
    // Set under the mutex, so a writer that has just tested the flag is already asleep when the
    // wake-up comes and cannot miss it.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  for (auto& lane : lanes_) lane->wake.notify_all();
  room_.notify_all();
  for (auto& w : writers_) w.join();
}

std::size_t GroupCommit::writer_for(const std::string& recipient) const {
  return std::hash<std::string>{}(recipient) % lanes_.size();
}

void GroupCommit::submit(QueuedChange&& change, Completion done) {
  // A store by its recipient; an acknowledgement by its sender, the recipient
  // of the notices it may store.
  const std::string& owner = change.kind == QueuedChange::Kind::Store
                                 ? change.message.recipient
                                 : change.message.sender_id;
  Lane& lane = *lanes_[writer_for(owner)];
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return queued_ < limits_.max_queued || stopping_; });
  const bool was_empty = lane.queue.empty();
  lane.queue.push_back({std::move(change), std::move(done)});
  ++queued_;
  lock.unlock();
  // A writer sleeps only on an empty queue; otherwise it will find this one.
  if (was_empty) lane.wake.notify_one();
}

void GroupCommit::run(Lane& lane) {
  std::vector<Entry> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      lane.wake.wait(lock, [&] { return !lane.queue.empty() || stopping_; });
      if (lane.queue.empty()) return;  // stopping, and everything is committed
      if (limits_.max_wait.count() > 0 && lane.queue.size() < limits_.max_batch && !stopping_) {
        lane.wake.wait_for(lock, limits_.max_wait, [&] {
          return lane.queue.size() >= limits_.max_batch || stopping_;
        });
      }
      // With 150 changes queued and max_batch 64, the writer takes 64, 64 and then 22. Their
      // places are free once taken, before the commit.
      const std::size_t n = std::min(lane.queue.size(), limits_.max_batch);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(lane.queue.front()));
        lane.queue.pop_front();
      }
      queued_ -= n;
    }
    room_.notify_all();
    commit(batch);
    batch = {};  // the runner may still hold the last one
  }
}

void GroupCommit::commit(std::vector<Entry>& batch) {
  // These point into the batch, where the storage fills in the results, so the vector must not
  // change until the call returns.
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
  // The runner may copy this callable or run it after commit returns; the shared pointer keeps one
  // set of entries alive for it.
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
