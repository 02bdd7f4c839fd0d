// Postings and acknowledgements from every connection share commits: one writer
// thread drains a queue of changes and hands each batch to the storage as one
// transaction. A commit costs about the same for one change as for dozens, so
// under load this turns many small transactions into a few larger ones without
// weakening what an answer means: a change's completion runs only after the
// commit that holds it (or after that commit failed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/storage.h"

namespace qn::relay {

enum class CommitStatus {
  Committed,      // the change is durable; its result fields are filled
  StorageFailed,  // the engine failed: nothing of the batch was kept
  InternalError,  // anything else went wrong: nothing of the batch was kept
};

class GroupCommit {
 public:
  // Runs after the batch's commit, in queue order, through the runner. Must be
  // quick and must not wait (post any further work elsewhere).
  using Completion = std::function<void(QueuedChange&, CommitStatus)>;
  // Runs a committed batch's completions (all of them, in one call, in order).
  // The default runs them on the writer thread; the relay hands them to an io
  // thread in one piece: one wake-up per batch instead of one per answer, and
  // the answers and pushes it queues from there need no further wake-ups.
  using Runner = std::function<void(std::function<void()> completions)>;

  struct Limits {
    std::size_t max_batch = 64;    // changes per transaction
    std::size_t max_queued = 4096; // submitters wait beyond this (back-pressure)
    // How long the writer waits for more changes once it has fewer than
    // max_batch; zero commits whatever is queued at once (changes arriving
    // during a commit still gather for the next one).
    std::chrono::microseconds max_wait{0};
    // Writer threads, each committing its own batches. More than one only for
    // an engine whose transactions may run side by side (PostgreSQL): a
    // commit waits for the disk, and several in flight share the wait. Each
    // recipient belongs to one writer (by a hash of its id), so one
    // recipient's stores are committed and completed in queue order, and two
    // writers never wait for each other's rows. An acknowledgement goes to
    // the writer of its sender, who is the recipient of the notices it may
    // store. Completions of different writers may interleave; a connection
    // that gets a message not following its cursor reads storage
    // (HeldFrame::previous).
    unsigned writers = 1;
  };

  GroupCommit(Storage& storage, Limits limits, Runner runner = {});
  explicit GroupCommit(Storage& storage) : GroupCommit(storage, Limits{}) {}
  // Commits whatever is still queued and hands over its completions, then stops.
  // With several writers the limits' max_batch applies to each.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues a change. Waits only while max_queued changes are already waiting.
  void submit(QueuedChange&& change, Completion done);

  // The writer that commits changes for `recipient` (0 with one writer).
  std::size_t writer_for(const std::string& recipient) const;

 private:
  struct Entry {
    QueuedChange change;
    Completion done;
  };
  struct Lane {
    std::condition_variable wake;
    std::deque<Entry> queue;
  };

  void run(Lane& lane);
  void commit(std::vector<Entry>& batch);

  Storage& storage_;
  const Limits limits_;
  const Runner runner_;
  std::mutex mu_;
  std::condition_variable room_;
  std::vector<std::unique_ptr<Lane>> lanes_;  // one per writer
  std::size_t queued_ = 0;                    // over every lane
  bool stopping_ = false;
  std::vector<std::thread> writers_;  // last: start once everything above exists
};

}  // namespace qn::relay
