/*
 * Answers whether a user is connected to any live node, asking the local hub first and the
 * database for the rest, and keeps this node's own rows there current. Callers of changed() only
 * add a name to dirty_ and wake the worker; run() takes the names and does the database work with
 * mu_ released, so a slow database does not hold them up. mu_ guards dirty_ and stopping_.
 */
#include "cluster/pg_node_registry.h"

#include <algorithm>

#include "common/log.h"
#include "hub/challenge_book.h"

namespace qn::relay {
namespace {


constexpr std::chrono::milliseconds kRetryPause{1000};

}  // namespace

// The id is cut from a fresh random challenge text, so a restarted process does not take over its
// former row. The first heartbeat runs before the worker exists: if it throws, there is no thread
// to join.
PgNodeRegistry::PgNodeRegistry(PgPool& pool, const WsHub& hub, std::chrono::milliseconds lease)
    : pool_(pool), hub_(hub), lease_(lease), node_id_(new_challenge_text().substr(0, 16)) {
  heartbeat();
  log_line(LogLevel::Info, "cluster node " + node_id_ + " registered");
  worker_ = std::thread([this] { run(); });
}

PgNodeRegistry::~PgNodeRegistry() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The worker must be finished before the row is deleted, as a heartbeat after the deletion would
  // register the node again.
  wake_.notify_all();
  worker_.join();
  try {
    auto c = pool_.acquire();
    c->run("node_leave", "DELETE FROM nodes WHERE node_id=$1", {node_id_});
  } catch (const std::exception& e) {
    // Its lease runs out on its own; until then its users still count as online.
    log_line(LogLevel::Warn, std::string("cluster node not removed: ") + e.what());
  }
}

void PgNodeRegistry::changed(const std::string& user_id) {
  {
    std::lock_guard lock(mu_);
    // A set, so several changes of one user before the next pass cost a single write.
    dirty_.insert(user_id);
  }
  wake_.notify_one();
}

bool PgNodeRegistry::online(const std::string& user_id) {
  // The hub knows of a local connection before the worker has written it, and needs no query.
  if (hub_.online(user_id)) return true;
  auto c = pool_.acquire();
  auto r = c->run("online_anywhere",
                  "SELECT 1 FROM connections c JOIN nodes n ON n.node_id = c.node_id "
                  "WHERE c.user_id=$1 AND c.open > 0 AND n.lease_until_ms > " QN_PG_NOW_MS
                  " LIMIT 1",
                  {user_id});
  return r.rows() > 0;
}

std::unordered_set<std::string> PgNodeRegistry::online_among(
    const std::vector<std::string>& user_ids) {
  std::unordered_set<std::string> out;
  std::vector<std::string> elsewhere;
  for (const auto& id : user_ids) {
    if (hub_.online(id)) {
      out.insert(id);
    } else {
      elsewhere.push_back(id);
    }
  }
  if (elsewhere.empty()) return out;
  auto c = pool_.acquire();
  auto r = c->run("online_among",
                  "SELECT DISTINCT c.user_id FROM connections c JOIN nodes n "
                  "ON n.node_id = c.node_id WHERE c.user_id = ANY($1::bytea[]) AND c.open > 0 "
                  "AND n.lease_until_ms > " QN_PG_NOW_MS,
                  {PgByteaArray{&elsewhere}});
  for (int i = 0; i < r.rows(); ++i) out.insert(r.bytes(i, 0));
  return out;
}

void PgNodeRegistry::heartbeat() {
  const bool registered_again = pg_transaction(pool_, [&](PgConnection& c) {
    auto renewed = c.run("node_renew",
                         "UPDATE nodes SET lease_until_ms = " QN_PG_NOW_MS " + $2 WHERE node_id=$1",
                         {node_id_, static_cast<std::int64_t>(lease_.count())});
    bool again = false;
    // No row to renew means a first start, or that another node deleted this one as expired, and
    // its connection list with it. That is why all the hub's users are marked for writing below.
    if (renewed.affected() == 0) {
      c.run("node_join",
            "INSERT INTO nodes(node_id, lease_until_ms) VALUES($1, " QN_PG_NOW_MS " + $2)",
            {node_id_, static_cast<std::int64_t>(lease_.count())});
      again = true;
    }
    // Nodes gone silent: their connection lists go with them (ON DELETE CASCADE).
    c.run("nodes_expired", "DELETE FROM nodes WHERE lease_until_ms < " QN_PG_NOW_MS, {});
    return again;
  });
  if (registered_again) {
    std::lock_guard lock(mu_);
    for (auto& u : hub_.users()) dirty_.insert(std::move(u));
  }
}

void PgNodeRegistry::write_counts(const std::set<std::string>& users) {
  // One transaction for the whole set: if any write fails none counts, and run() can put every
  // name back.
  pg_transaction(pool_, [&](PgConnection& c) {
    for (const auto& user : users) {
      // The count now, not the one when the user was marked: the last write wins
      // and it is always the current one.
      const auto open = static_cast<std::int64_t>(hub_.count(user));
      if (open > 0) {
        c.run("connections_set",
              "INSERT INTO connections(user_id, node_id, open) VALUES($1, $2, $3) "
              "ON CONFLICT(user_id, node_id) DO UPDATE SET open=excluded.open",
              {user, node_id_, open});
      } else {
        c.run("connections_clear", "DELETE FROM connections WHERE user_id=$1 AND node_id=$2",
              {user, node_id_});
      }
    }
  });
}

void PgNodeRegistry::run() {
  using Clock = std::chrono::steady_clock;
  // A third of the lease leaves room for failures: with a lease of 30 s, beats fall due after 10 s
  // and 20 s, before the renewal at 0 s runs out.
  const auto beat_every = lease_ / 3;
  auto next_beat = Clock::now() + beat_every;
  auto retry_at = Clock::time_point::min();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    const bool may_write = now >= retry_at && !dirty_.empty();
    if (!may_write && now < next_beat) {
      // With names waiting out a retry pause, the earlier time counts: at 5 s, with a beat due at
      // 10 s and a retry at 6 s, it sleeps until 6 s. Waking early is harmless, as the loop checks
      // everything again.
      auto until = dirty_.empty() ? next_beat : std::min(next_beat, retry_at);
      wake_.wait_until(lock, until);
      continue;
    }
    std::set<std::string> users;
    // Names marked during the write go into the emptied set and get a pass of their own.
    if (may_write) users.swap(dirty_);
    lock.unlock();
    bool failed = false;
    try {
      if (now >= next_beat) {
        heartbeat();
        next_beat = now + beat_every;
      }
      if (!users.empty()) write_counts(users);
    } catch (const std::exception& e) {
      log_line(LogLevel::Error, std::string("cluster presence not written: ") + e.what());
      failed = true;
      // Heartbeats go on at their pace; a renewal missed now is made up at the
      // next one, well inside the lease.
      if (now >= next_beat) next_beat = now + kRetryPause;
    }
    lock.lock();
    if (failed) {
      // Merged, not assigned: dirty_ may have gained names while the lock was released.
      dirty_.insert(users.begin(), users.end());
      retry_at = Clock::now() + kRetryPause;
    }
  }
}

}  // namespace qn::relay
