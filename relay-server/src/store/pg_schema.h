// The relay's tables on PostgreSQL, created or brought up to date at start.
#pragma once

#include "store/pg_connection.h"

namespace qn::relay {

// Applies every migration the database has not seen yet, each in its own
// transaction, while holding a lock that makes nodes starting together take
// turns. Throws StorageError (also for a database made by a newer relay).
void migrate_schema(PgConnection& c);

// Keys of the advisory locks the relay takes; one place, so none is used twice.
enum class PgLock : std::int64_t {
  Schema = 0x716e'0001,    // held while migrating
};

}  // namespace qn::relay
