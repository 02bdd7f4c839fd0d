// The parts of a relay on PostgreSQL that every node shares: challenges and
// presence in the database, news of commits over the bus (when one is given).
#pragma once

#include "http_server.h"
#include "pg_storage.h"

namespace qn::relay {

NodeParts cluster_parts(const Options& options, PgStorage& storage, WsHub& hub);

}  // namespace qn::relay
