#include "store/pg_schema.h"

#include <iterator>
#include <string>

#include "common/log.h"

namespace qn::relay {
namespace {

// Every text is bytea: the relay stores the bytes it was given. A text column
// would refuse a NUL byte or a malformed UTF-8 sequence from a client, and in a
// shared commit that refusal would fail every other change of the batch too.
//
// Messages are numbered per recipient (schema 2): a store takes the next number
// from the recipient's row in users while holding that row's lock until its
// commit, so one recipient's numbers are committed in order across every node
// (a reader that sees message N of a recipient also sees every one below N;
// push connections rely on that when they move their cursor past what they
// have read), while stores for different recipients never wait for each other.
// The same row counts the recipient's held messages for the limit: every store
// adds one, removals leave it alone, so it is never below the true count, and
// only a store that finds it at the limit counts the messages again.
//
// A migration is appended, never edited: a database remembers the last one it
// ran in relay_schema.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE users(
  user_id bytea PRIMARY KEY,
  x25519_public_key bytea NOT NULL,
  ed25519_public_key bytea);
CREATE TABLE signed_prekeys(
  user_id bytea PRIMARY KEY,
  identity_key bytea NOT NULL,
  signed_pre_key bytea NOT NULL,
  signed_pre_key_sig bytea NOT NULL);
CREATE TABLE one_time_prekeys(
  seq bigserial PRIMARY KEY,
  user_id bytea NOT NULL,
  public_key bytea NOT NULL);
CREATE INDEX one_time_prekeys_user ON one_time_prekeys(user_id, seq);
CREATE SEQUENCE message_seq;
CREATE TABLE messages(
  seq bigint PRIMARY KEY,
  recipient bytea NOT NULL,
  message_id bytea NOT NULL,
  sender_id bytea NOT NULL,
  stored_ms bigint NOT NULL,
  body bytea NOT NULL,
  UNIQUE(message_id, recipient));
CREATE INDEX messages_recipient ON messages(recipient, seq);
CREATE TABLE presence(
  user_id bytea PRIMARY KEY,
  platform bytea NOT NULL,
  version bytea NOT NULL,
  last_seen_ms bigint NOT NULL);
CREATE TABLE nodes(
  node_id bytea PRIMARY KEY,
  lease_until_ms bigint NOT NULL);
CREATE TABLE connections(
  user_id bytea NOT NULL,
  node_id bytea NOT NULL REFERENCES nodes ON DELETE CASCADE,
  open bigint NOT NULL,
  PRIMARY KEY(user_id, node_id));
CREATE INDEX connections_node ON connections(node_id);
CREATE TABLE challenges(
  challenge bytea PRIMARY KEY,
  user_id bytea NOT NULL,
  address bytea NOT NULL,
  expires_ms bigint NOT NULL,
  issue_order bigserial NOT NULL);
CREATE INDEX challenges_order ON challenges(issue_order);
CREATE INDEX challenges_expiry ON challenges(expires_ms);
CREATE INDEX challenges_address ON challenges(address, issue_order);
CREATE INDEX challenges_user_address ON challenges(user_id, address, issue_order);
)sql",
    R"sql(
ALTER TABLE users ADD COLUMN next_seq bigint NOT NULL DEFAULT 0,
                  ADD COLUMN held bigint NOT NULL DEFAULT 0;
UPDATE users u SET next_seq = m.top, held = m.n
  FROM (SELECT recipient, max(seq) AS top, count(*) AS n FROM messages GROUP BY recipient) m
  WHERE m.recipient = u.user_id;
-- Counter updates touch no indexed column: room on the page keeps them HOT.
ALTER TABLE users SET (fillfactor = 70);
ALTER TABLE messages DROP CONSTRAINT messages_pkey;
DROP INDEX messages_recipient;
ALTER TABLE messages ADD PRIMARY KEY (recipient, seq);
DROP SEQUENCE message_seq;
-- Held messages churn: nearly every row is deleted within seconds. Vacuum
-- after a fixed number of dead rows rather than a share of the table, and
-- without pauses, so dead rows never pile up in the indexes readers walk.
ALTER TABLE messages SET (autovacuum_vacuum_scale_factor = 0,
                          autovacuum_vacuum_threshold = 5000,
                          autovacuum_vacuum_insert_scale_factor = 0,
                          autovacuum_vacuum_insert_threshold = 20000,
                          autovacuum_vacuum_cost_delay = 0);
)sql",
    R"sql(
-- Ids their owners retired on resetting their accounts: never registered
-- again, and a post to one is refused as such. The keys still answer a
-- lookup; the Ed25519 key proves a repeat.
CREATE TABLE retired_users(
  user_id bytea PRIMARY KEY,
  x25519_public_key bytea NOT NULL,
  ed25519_public_key bytea NOT NULL,
  retired_ms bigint NOT NULL);
)sql",
    R"sql(
-- Registrations made with proof of holding both keys, which replace those
-- made without; and the relay's own secrets (its registration key), one for
-- every node.
ALTER TABLE users ADD COLUMN proven boolean NOT NULL DEFAULT false;
CREATE TABLE relay_secrets(
  name bytea PRIMARY KEY,
  value bytea NOT NULL);
)sql",
};

constexpr std::int64_t kKnown = static_cast<std::int64_t>(std::size(kMigrations));

}  // namespace

void migrate_schema(PgConnection& c) {
  c.run("lock_schema", "SELECT pg_advisory_lock($1)",
        {static_cast<std::int64_t>(PgLock::Schema)});
  try {
    c.command("CREATE TABLE IF NOT EXISTS relay_schema(version bigint NOT NULL)");
    auto r = c.run("schema_version", "SELECT coalesce(max(version), 0)::bigint FROM relay_schema", {});
    const std::int64_t have = r.int64(0, 0);
    if (have > kKnown) {
      throw StorageError("the database was made by a newer relay (schema " +
                         std::to_string(have) + ", this relay knows " + std::to_string(kKnown) +
                         ")");
    }
    for (std::int64_t v = have; v < kKnown; ++v) {
      c.command("BEGIN");
      try {
        c.command(kMigrations[v]);
        c.run("schema_done", "INSERT INTO relay_schema(version) VALUES($1)", {v + 1});
        c.command("COMMIT");
      } catch (...) {
        c.command("ROLLBACK");
        throw;
      }
      log_line(LogLevel::Info, "database schema brought to version " + std::to_string(v + 1));
    }
  } catch (...) {
    try {
      c.run("unlock_schema", "SELECT pg_advisory_unlock($1)",
            {static_cast<std::int64_t>(PgLock::Schema)});
    } catch (const StorageError&) {
      // The connection is closed with the failure; the lock goes with it.
    }
    throw;
  }
  c.run("unlock_schema", "SELECT pg_advisory_unlock($1)",
        {static_cast<std::int64_t>(PgLock::Schema)});
}

}  // namespace qn::relay
