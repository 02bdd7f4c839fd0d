/*
 * Builds the challenge, fan-out and presence parts of a node, with challenges and registry sharing
 * the storage's connection pool.
 */
#include "cluster_node.h"

#include "cluster_fanout.h"
#include "pg_challenges.h"
#include "pg_node_registry.h"

namespace qn::relay {

NodeParts cluster_parts(const Options& options, PgStorage& storage, WsHub& hub) {
  NodeParts parts;
  parts.challenges = std::make_unique<PgChallenges>(
      storage.pool(), std::chrono::milliseconds(options.challenge_ttl_ms));
  auto registry = std::make_unique<PgNodeRegistry>(
      storage.pool(), hub, std::chrono::milliseconds(options.node_lease_ms));
  parts.fanout = std::make_unique<ClusterFanout>(hub, registry->node_id(), options.bus_url);
  // Moved only now, because the fan-out above still needed the registry's node id.
  parts.online = std::move(registry);
  return parts;
}

}  // namespace qn::relay
