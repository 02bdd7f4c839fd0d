// The parts of a relay on PostgreSQL that every node shares: challenges and
// presence in the database, news of commits over the bus (when one is given).
#pragma once

#include <vector>

#include "common/options.h"
#include "hub/node_parts.h"
#include "store/pg_storage.h"

namespace qn::relay {

// `shards`: every database, in --db order (one without sharding). Presence
// across nodes is kept on the first.
NodeParts cluster_parts(const Options& options, const std::vector<PgStorage*>& shards,
                        WsHub& hub);

}  // namespace qn::relay
