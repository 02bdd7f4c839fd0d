// What every request handler works with.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "common/json_errors.h"
#include "common/options.h"
#include "common/query.h"
#include "hub/challenge_book.h"
#include "hub/fanout.h"
#include "hub/online_registry.h"
#include "hub/ws_hub.h"
#include "store/group_commit.h"
#include "store/held_budget.h"
#include "store/storage.h"
#include "store/storage_tasks.h"

namespace qn::relay {

struct RelayContext {
  const Options& options;
  Storage& storage;
  WsHub& hub;
  ChallengeBook& challenges;
  GroupCommit& commits;  // postings and acknowledgements
  // What a node of a cluster shares with the others (local to a single relay).
  OnlineRegistry& online;
  Fanout& fanout;
  HeldBudget& budget;  // shares and budgets of held messages
  // Where requests that read or change storage run (none: on the caller's thread).
  StorageTasks* storage_tasks = nullptr;
};

// Runs `task` on a storage thread, or at once on this one when the relay has
// none. False, with `task` dropped unrun, when those threads are this far
// behind: the caller refuses what it was asked (503, or closing a connection)
// rather than wait.
inline bool run_storage_task(RelayContext& ctx, std::function<void()> task) {
  if (!ctx.storage_tasks) {
    task();
    return true;
  }
  return ctx.storage_tasks->try_post(std::move(task));
}

// Takes a request's answer, from any thread, exactly once.
using Reply = std::function<void(Response&&)>;

// One HTTP request, independent of the server library.
struct Request {
  std::string method;
  Target target;
  std::string body;
  std::string remote;  // the client's address (see remote_address.h)
};

}  // namespace qn::relay
