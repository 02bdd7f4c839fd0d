// Changes queued by the requests an io thread reads in one go, handed to the
// writer together once those requests have been handled. Without this the
// first request of a burst wakes the writer at once, which commits it alone
// while the thread still reads the others: many small commits, each paying
// for its pages and its wake-ups. Nothing waits for it: the burst ends when
// the handlers that were ready with it have run.
#pragma once

#include <functional>

#include "store/group_commit.h"

namespace qn::relay {

// Runs a function after the handlers ready now on this io thread.
using AfterReady = std::function<void(std::function<void()>)>;

// Opens a burst on this thread unless one is open; `after_ready` hands its
// end (the changes queued meanwhile going to `commits`) to the io thread.
void open_commit_burst(GroupCommit& commits, const AfterReady& after_ready);

// Queues a change: into this thread's open burst, or else straight to the
// writer. Its completion runs after the commit that holds it, either way.
void submit_change(GroupCommit& commits, QueuedChange&& change, GroupCommit::Completion done);

}  // namespace qn::relay
