/*
 * Puts together the challenge book, presence registry and news fanout of one node, all working on
 * the same hub. Challenges get a book per database, while presence uses only the first one. A
 * changed user passes through ClusterOnline to the fanout and then to the database registry;
 * questions about who is online go to the registry alone.
 */
#include "cluster/cluster_node.h"

#include "cluster/cluster_fanout.h"
#include "cluster/pg_challenges.h"
#include "cluster/pg_node_registry.h"
#include "cluster/pg_shards.h"

namespace qn::relay {
namespace {

// Presence as the database keeps it, and each change also told to the bus so
// that notices for the user find this node.
class ClusterOnline final : public OnlineRegistry {
 public:
  ClusterOnline(std::unique_ptr<PgNodeRegistry> registry, ClusterFanout& fanout)
      : registry_(std::move(registry)), fanout_(fanout) {}
  void changed(const std::string& user_id) override {
    fanout_.connections_changed(user_id);
    registry_->changed(user_id);
  }
  bool online(const std::string& user_id) override { return registry_->online(user_id); }
  std::unordered_set<std::string> online_among(const std::vector<std::string>& ids) override {
    return registry_->online_among(ids);
  }

 private:
  std::unique_ptr<PgNodeRegistry> registry_;
  ClusterFanout& fanout_;  // destroyed first (NodeParts), never called from here then
};

}  // namespace

NodeParts cluster_parts(const Options& options, const std::vector<PgStorage*>& shards,
                        WsHub& hub) {
  NodeParts parts;
  const std::chrono::milliseconds challenge_ttl(options.challenge_ttl_ms);
  if (shards.size() == 1) {
    parts.challenges = std::make_unique<PgChallenges>(shards[0]->pool(), challenge_ttl);
  } else {
    std::vector<std::unique_ptr<ChallengeBook>> books;
    for (PgStorage* s : shards) {
      books.push_back(std::make_unique<PgChallenges>(s->pool(), challenge_ttl));
    }
    parts.challenges = std::make_unique<ShardedChallenges>(std::move(books));
  }
  const std::chrono::milliseconds lease(options.node_lease_ms);
  // The registry comes first because its constructor chooses the node id. The fanout must carry
  // that same id, since it drops notices bearing its own.
  auto registry = std::make_unique<PgNodeRegistry>(shards[0]->pool(), hub, lease);
  auto fanout = std::make_unique<ClusterFanout>(hub, registry->node_id(), options.bus_url, lease);
  parts.online = std::make_unique<ClusterOnline>(std::move(registry), *fanout);
  // Moving the pointer changes the owner, not the object's address, so the reference ClusterOnline
  // took above stays valid.
  parts.fanout = std::move(fanout);
  return parts;
}

}  // namespace qn::relay
