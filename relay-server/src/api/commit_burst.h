// Changes queued by the requests an io thread reads in one go, handed to the
// writer together once those requests have been handled. Without this the
// first request of a burst wakes the writer at once, which commits it alone
// while the thread still reads the others: many small commits, each paying
// for its pages and its wake-ups. Nothing waits for it: the burst ends when
// the handlers that were ready with it have run.
#pragma once

#include <functional>
#include <memory>

#include "store/group_commit.h"

namespace qn::relay {

struct CommitBurst;

// The burst a connection's last change went into. One connection's frames may
// be handled on different io threads, each filling its own burst, and those
// bursts end in no fixed order: a later frame's change must join the earlier
// burst while it is still open, or it would reach the writer first.
class CommitTrail {
 public:
  CommitTrail();
  ~CommitTrail();
  CommitTrail(const CommitTrail&) = delete;
  CommitTrail& operator=(const CommitTrail&) = delete;

 private:
  friend void submit_change(GroupCommit&, QueuedChange&&, GroupCommit::Completion);
  std::shared_ptr<CommitBurst> last_;
};

// While it lives, the changes queued on this thread follow `trail`. Used around
// the handling of one connection's request.
class FollowCommitTrail {
 public:
  explicit FollowCommitTrail(CommitTrail& trail);
  ~FollowCommitTrail();
  FollowCommitTrail(const FollowCommitTrail&) = delete;
  FollowCommitTrail& operator=(const FollowCommitTrail&) = delete;

 private:
  CommitTrail* outer_;
};

// Runs a function after the handlers ready now on this io thread.
using AfterReady = std::function<void(std::function<void()>)>;

// Opens a burst on this thread unless one is open; `after_ready` hands its
// end (the changes queued meanwhile going to `commits`) to the io thread.
void open_commit_burst(GroupCommit& commits, const AfterReady& after_ready);

// Queues a change: into the followed connection's last burst while that is
// open, else into this thread's open burst, or else straight to the writer.
// Its completion runs after the commit that holds it, either way.
void submit_change(GroupCommit& commits, QueuedChange&& change, GroupCommit::Completion done);

}  // namespace qn::relay
