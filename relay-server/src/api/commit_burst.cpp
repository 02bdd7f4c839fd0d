#include "api/commit_burst.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace qn::relay {

struct CommitBurst {
  std::mutex mu;  // its end may run on another io thread than the one filling it
  bool ended = false;
  std::vector<std::pair<QueuedChange, GroupCommit::Completion>> changes;
};

namespace {

using Burst = CommitBurst;

thread_local std::shared_ptr<Burst> t_open;
thread_local CommitTrail* t_trail = nullptr;

void end_burst(GroupCommit& commits, Burst& burst) {
  // Held until every change is with the writer: a change that finds the burst
  // ended may then go to the writer itself without overtaking any of these.
  std::lock_guard lock(burst.mu);
  burst.ended = true;
  std::vector<std::pair<QueuedChange, GroupCommit::Completion>> changes;
  changes.swap(burst.changes);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    try {
      commits.submit(std::move(changes[i].first), changes[i].second);
    } catch (const std::exception& e) {
      // Not queued: these are answered as failed, so each is answered once.
      log_line(LogLevel::Error, std::string("internal error: ") + e.what());
      for (; i < changes.size(); ++i) {
        changes[i].second(changes[i].first, CommitStatus::InternalError);
      }
    }
  }
}

}  // namespace

CommitTrail::CommitTrail() = default;
CommitTrail::~CommitTrail() = default;

FollowCommitTrail::FollowCommitTrail(CommitTrail& trail) : outer_(t_trail) { t_trail = &trail; }
FollowCommitTrail::~FollowCommitTrail() { t_trail = outer_; }

void open_commit_burst(GroupCommit& commits, const AfterReady& after_ready) {
  if (t_open) {
    std::lock_guard lock(t_open->mu);
    if (!t_open->ended) return;
  }
  auto burst = std::make_shared<Burst>();
  t_open = burst;
  after_ready([&commits, burst] { end_burst(commits, *burst); });
}

void submit_change(GroupCommit& commits, QueuedChange&& change, GroupCommit::Completion done) {
  CommitTrail* trail = t_trail;
  if (trail && trail->last_ && trail->last_ != t_open) {
    std::lock_guard lock(trail->last_->mu);
    if (!trail->last_->ended) {
      trail->last_->changes.emplace_back(std::move(change), std::move(done));
      return;
    }
  }
  if (t_open) {
    std::lock_guard lock(t_open->mu);
    if (!t_open->ended) {
      t_open->changes.emplace_back(std::move(change), std::move(done));
      if (trail) trail->last_ = t_open;
      return;
    }
  }
  commits.submit(std::move(change), std::move(done));
}

}  // namespace qn::relay
