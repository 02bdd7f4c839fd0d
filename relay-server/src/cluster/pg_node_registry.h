// Presence across nodes. Each node holds a lease in the database, renewed by a
// heartbeat, and lists under it how many push connections each of its users
// has. A user is online while some node with a live lease lists them; a node
// that dies stops renewing, and once its lease runs out its users no longer
// count (any node's heartbeat then deletes it and its list).
//
// The list is written by one thread of its own: connections only mark their
// user as changed, and the thread writes the hub's current count, so writes
// never pile up behind the database and never land out of order. A write that
// fails is tried again; a node that finds its lease gone (it stalled past it)
// registers again and rewrites its whole list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "hub/online_registry.h"
#include "hub/ws_hub.h"
#include "store/pg_connection.h"

namespace qn::relay {

class PgNodeRegistry final : public OnlineRegistry {
 public:
  // Registers the node at once (throws StorageError when it cannot).
  PgNodeRegistry(PgPool& pool, const WsHub& hub, std::chrono::milliseconds lease);
  // Stops the heartbeat and removes the node and its list.
  ~PgNodeRegistry() override;
  PgNodeRegistry(const PgNodeRegistry&) = delete;
  PgNodeRegistry& operator=(const PgNodeRegistry&) = delete;

  const std::string& node_id() const { return node_id_; }

  void changed(const std::string& user_id) override;
  bool online(const std::string& user_id) override;
  std::unordered_set<std::string> online_among(const std::vector<std::string>& user_ids) override;

 private:
  void run();
  // Renews the lease (or registers again) and deletes nodes whose lease ran out.
  void heartbeat();
  void write_counts(const std::set<std::string>& users);

  PgPool& pool_;
  const WsHub& hub_;
  const std::chrono::milliseconds lease_;
  const std::string node_id_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::set<std::string> dirty_;
  bool stopping_ = false;
  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace qn::relay
