/*
 * Keeps users, prekeys, held messages and presence in PostgreSQL. Methods that change rows run as
 * one pg_transaction, while plain lookups borrow a pooled connection for their statements. The
 * helpers at the top take an open connection, so they join whatever transaction their caller has
 * begun. Storing a message relies on one order: take the Numbering lock, check for a duplicate,
 * check the limit, then draw the sequence number. Readers page through held messages by that
 * number, so it must become visible in rising order.
 */
#include "pg_storage.h"

#include "pg_schema.h"

namespace qn::relay {
namespace {

using Conn = PgConnection;

// With `for_update` the row stays locked until the caller's transaction ends, so what was read
// still holds when the caller writes. An id that has no row locks nothing; the caller has to cope
// with another transaction inserting it meanwhile.
std::optional<UserRecord> find_user_in(Conn& c, const std::string& user_id, bool for_update) {
  auto r = for_update
               ? c.run("find_user_locked",
                       "SELECT x25519_public_key, ed25519_public_key FROM users "
                       "WHERE user_id=$1 FOR UPDATE",
                       {user_id})
               : c.run("find_user",
                       "SELECT x25519_public_key, ed25519_public_key FROM users WHERE user_id=$1",
                       {user_id});
  if (r.rows() == 0) return std::nullopt;
  UserRecord u{user_id, r.bytes(0, 0), std::nullopt};
  if (!r.is_null(0, 1)) u.ed25519_public_key = r.bytes(0, 1);
  return u;
}

// The lock belongs to the transaction and goes only when that ends. A number drawn under it is
// therefore settled before the next is drawn: if one node draws 7, another waits and gets 8 only
// after 7 is committed. Otherwise a reader that had already moved past 8 would never see 7.
void take_numbering_lock(Conn& c) {
  c.run("lock_numbering", "SELECT pg_advisory_xact_lock($1)",
        {static_cast<std::int64_t>(PgLock::Numbering)});
}

std::size_t count_held(Conn& c, const std::string& recipient) {
  auto r = c.run("count_held", "SELECT count(*) FROM messages WHERE recipient=$1", {recipient});
  return static_cast<std::size_t>(r.int64(0, 0));
}

// Within a transaction holding the Numbering lock.
StoreOutcome store_in(Conn& c, const HeldMessage& m, const std::string& body,
                      std::size_t max_held, std::int64_t not_before_ms) {
  // Checked before the limit, so a message sent again to a full queue is reported as a duplicate,
  // not as over the limit. The pair is what counts: the same id for another recipient is a
  // separate row.
  auto e = c.run("held_exists", "SELECT 1 FROM messages WHERE recipient=$1 AND message_id=$2",
                 {m.recipient, m.message_id});
  if (e.rows() > 0) return {StoreResult::Duplicate};
  if (count_held(c, m.recipient) >= max_held) {
    // Expired messages do not count; a full queue is the moment to drop them.
    c.run("purge_recipient", "DELETE FROM messages WHERE recipient=$1 AND stored_ms<$2",
          {m.recipient, not_before_ms});
    // With a limit of 100 and 100 rows, 3 of them expired, the delete leaves 97 and the message
    // goes in. With none expired the count is still 100 and it is refused.
    if (count_held(c, m.recipient) >= max_held) return {StoreResult::OverLimit};
  }
  // The number comes from the sequence, not from `m`. A transaction that rolls back leaves a gap,
  // so numbers rise but need not be consecutive.
  auto r = c.run("insert_message",
                 "INSERT INTO messages(seq, recipient, message_id, sender_id, stored_ms, body) "
                 "VALUES(nextval('message_seq'), $1, $2, $3, $4, $5) RETURNING seq",
                 {m.recipient, m.message_id, m.sender_id, m.stored_ms, body});
  return {StoreResult::Stored, r.int64(0, 0)};
}

// The delete does not name a recipient: one acknowledgement can remove the rows of several
// recipients, provided the sender matches too. The returned entries have no body, and the list is
// empty when nothing matched, as on a repeated acknowledgement.
std::vector<HeldMessage> remove_in(Conn& c, const std::string& message_id,
                                   const std::string& sender_id) {
  auto r = c.run("remove_acked",
                 "DELETE FROM messages WHERE message_id=$1 AND sender_id=$2 "
                 "RETURNING seq, recipient, stored_ms",
                 {message_id, sender_id});
  std::vector<HeldMessage> out;
  for (int i = 0; i < r.rows(); ++i) {
    out.push_back({r.int64(i, 0), r.bytes(i, 1), message_id, sender_id, r.int64(i, 2), {}});
  }
  return out;
}

}  // namespace

bool is_postgres_url(const std::string& db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

// The schema is migrated before the constructor returns, so the other methods can count on their
// tables.
PgStorage::PgStorage(const std::string& url, std::size_t pool_size)
    : pool_(url, pool_size, std::chrono::seconds(10)) {
  auto c = pool_.acquire();
  migrate_schema(*c);
}

// Inserts first and looks only if the id was taken, which leaves no gap between check and insert.
// A repeat with the same key is Unchanged, a different key is a Conflict, and the stored key is
// not overwritten either way.
PutResult PgStorage::register_user(const std::string& user_id, const std::string& x25519) {
  return pg_transaction(pool_, [&](Conn& c) {
    auto ins = c.run("insert_user",
                     "INSERT INTO users(user_id, x25519_public_key) VALUES($1, $2) "
                     "ON CONFLICT DO NOTHING",
                     {user_id, x25519});
    if (ins.affected() == 1) return PutResult::Created;
    auto existing = find_user_in(c, user_id, false);
    return existing && existing->x25519_public_key == x25519 ? PutResult::Unchanged
                                                             : PutResult::Conflict;
  });
}

PutResult PgStorage::register_identity(const std::string& user_id, const std::string& x25519,
                                       const std::string& ed25519) {
  return pg_transaction(pool_, [&](Conn& c) {
    // Locked because the row may be updated below: two callers adding different Ed25519 keys take
    // turns, and the second sees the first one's key.
    auto existing = find_user_in(c, user_id, true);
    if (!existing) {
      // Another node inserting the same id now makes this a conflict, and the
      // transaction runs again and finds that row.
      c.run("insert_user_full",
            "INSERT INTO users(user_id, x25519_public_key, ed25519_public_key) "
            "VALUES($1, $2, $3)",
            {user_id, x25519, ed25519});
      return PutResult::Created;
    }
    if (existing->x25519_public_key != x25519) return PutResult::Conflict;
    // An Ed25519 key can be filled in once. After that the same key is Unchanged and another is a
    // Conflict.
    if (existing->ed25519_public_key) {
      return *existing->ed25519_public_key == ed25519 ? PutResult::Unchanged
                                                      : PutResult::Conflict;
    }
    // Reached when the user was registered with the X25519 key alone; adding the missing key
    // counts as Created too.
    c.run("set_ed25519", "UPDATE users SET ed25519_public_key=$1 WHERE user_id=$2",
          {ed25519, user_id});
    return PutResult::Created;
  });
}

std::optional<UserRecord> PgStorage::find_user(const std::string& user_id) {
  auto c = pool_.acquire();
  return find_user_in(*c, user_id, false);
}

void PgStorage::put_prekey_bundle(const PreKeyBundle& b) {
  pg_transaction(pool_, [&](Conn& c) {
    // The upsert locks the user's row first, so two uploads at once take turns
    // instead of mixing their lists of one-time keys.
    c.run("put_signed",
          "INSERT INTO signed_prekeys(user_id, identity_key, signed_pre_key, "
          "signed_pre_key_sig) VALUES($1, $2, $3, $4) ON CONFLICT(user_id) DO UPDATE SET "
          "identity_key=excluded.identity_key, signed_pre_key=excluded.signed_pre_key, "
          "signed_pre_key_sig=excluded.signed_pre_key_sig",
          {b.user_id, b.identity_key, b.signed_pre_key, b.signed_pre_key_sig});
    // An upload replaces the whole list of one-time keys rather than adding to it, so an empty
    // list leaves the user with none.
    c.run("clear_otks", "DELETE FROM one_time_prekeys WHERE user_id=$1", {b.user_id});
    for (const auto& k : b.one_time_pre_keys) {
      c.run("insert_otk", "INSERT INTO one_time_prekeys(user_id, public_key) VALUES($1, $2)",
            {b.user_id, k});
    }
  });
}

std::optional<PreKeyBundle> PgStorage::take_prekey_bundle(const std::string& user_id) {
  return pg_transaction(pool_, [&](Conn& c) -> std::optional<PreKeyBundle> {
    auto s = c.run("find_signed",
                   "SELECT identity_key, signed_pre_key, signed_pre_key_sig "
                   "FROM signed_prekeys WHERE user_id=$1",
                   {user_id});
    // Leaves before the delete below, so no one-time key is used up without a bundle to carry it.
    if (s.rows() == 0) return std::nullopt;
    PreKeyBundle b{user_id, s.bytes(0, 0), s.bytes(0, 1), s.bytes(0, 2), {}};
    // Two nodes handing out keys at once each skip the row the other holds:
    // every one-time key goes to one caller only.
    auto o = c.run("take_otk",
                   "DELETE FROM one_time_prekeys WHERE seq = (SELECT seq FROM one_time_prekeys "
                   "WHERE user_id=$1 ORDER BY seq LIMIT 1 FOR UPDATE SKIP LOCKED) "
                   "RETURNING public_key",
                   {user_id});
    // The bundle is returned even without a one-time key, either because none is left or because
    // other transactions hold the remaining rows. Callers must accept an empty list.
    if (o.rows() > 0) b.one_time_pre_keys.push_back(o.bytes(0, 0));
    return b;
  });
}

// Stores a single message in its own transaction. Unlike commit_changes it does not look the
// recipient up first.
StoreOutcome PgStorage::store_message(const HeldMessage& m, std::size_t max_held,
                                      std::int64_t not_before_ms) {
  return pg_transaction(pool_, [&](Conn& c) {
    take_numbering_lock(c);
    return store_in(c, m, m.delivered_json, max_held, not_before_ms);
  });
}

// Applies a burst of changes in list order within one transaction and writes each outcome into its
// change. Later changes see earlier ones: an acknowledgement removes a message stored just before
// it in the same burst. Outcomes count only once this returns, since the commit comes last.
void PgStorage::commit_changes(const std::vector<QueuedChange*>& changes) {
  pg_transaction(pool_, [&](Conn& c) {
    // The lock is taken at the first store and kept to the end of the transaction, so once is
    // enough. A burst of acknowledgements that stores no notices never makes other nodes wait.
    bool locked = false;
    for (QueuedChange* ch : changes) {
      if (ch->kind == QueuedChange::Kind::Acknowledge) {
        ch->removed = remove_in(c, ch->message.message_id, ch->message.sender_id);
        if (!ch->notice_for) continue;
        // Each removed row can give a notice of its own, stored like any other message under the
        // same duplicate check and limit. `notice_for` must supply a body, as it is dereferenced
        // below.
        for (const HeldMessage& removed : ch->removed) {
          HeldNotice notice = ch->notice_for(removed);
          // A notice whose recipient is not registered is dropped; the removal itself stands.
          if (!find_user_in(c, notice.message.recipient, false)) continue;
          if (!locked) {
            take_numbering_lock(c);
            locked = true;
          }
          notice.stored = store_in(c, notice.message, *notice.body, ch->max_held,
                                   ch->not_before_ms);
          ch->notices.push_back(std::move(notice));
        }
        continue;
      }
      if (!locked) {
        // Also makes the per-recipient count and the duplicate check exact
        // across nodes: stores anywhere take turns.
        take_numbering_lock(c);
        locked = true;
      }
      // An unknown recipient fails this change alone, and the rest of the burst goes on.
      if (!find_user_in(c, ch->message.recipient, false)) {
        ch->stored = {StoreResult::UnknownRecipient};
        continue;
      }
      static const std::string kNoBody;
      ch->stored = store_in(c, ch->message, ch->body ? *ch->body : kNoBody, ch->max_held,
                            ch->not_before_ms);
    }
  });
}

// Returns one page, oldest first, strictly after `after_seq`. With rows 5, 7 and 9 and a limit of
// 2, asking after 0 gives 5 and 7, and asking after 7 gives 9. Expired rows are left out even
// while they are still in the table.
std::vector<HeldMessage> PgStorage::held_after(const std::string& recipient,
                                               std::int64_t after_seq,
                                               std::int64_t not_before_ms, std::size_t limit) {
  auto c = pool_.acquire();
  auto r = c->run("held_after",
                  "SELECT seq, message_id, sender_id, stored_ms, body FROM messages "
                  "WHERE recipient=$1 AND seq>$2 AND stored_ms>=$3 ORDER BY seq LIMIT $4",
                  {recipient, after_seq, not_before_ms, static_cast<std::int64_t>(limit)});
  std::vector<HeldMessage> out;
  out.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) {
    out.push_back({r.int64(i, 0), recipient, r.bytes(i, 1), r.bytes(i, 2), r.int64(i, 3),
                   r.bytes(i, 4)});
  }
  return out;
}

std::vector<HeldMessage> PgStorage::remove_acknowledged(const std::string& message_id,
                                                        const std::string& sender_id) {
  return pg_transaction(pool_, [&](Conn& c) { return remove_in(c, message_id, sender_id); });
}

// Uses the opposite of the test in held_after: a row stored exactly at `not_before_ms` is still
// delivered and is not purged.
std::size_t PgStorage::purge_expired(std::int64_t not_before_ms) {
  return pg_transaction(pool_, [&](Conn& c) {
    auto r = c.run("purge", "DELETE FROM messages WHERE stored_ms<$1", {not_before_ms});
    return static_cast<std::size_t>(r.affected());
  });
}

void PgStorage::record_connect(const std::string& user_id, const std::string& platform,
                               const std::string& version, std::int64_t when_ms) {
  pg_transaction(pool_, [&](Conn& c) {
    c.run("upsert_presence",
          "INSERT INTO presence(user_id, platform, version, last_seen_ms) VALUES($1, $2, $3, $4) "
          "ON CONFLICT(user_id) DO UPDATE SET platform=excluded.platform, "
          "version=excluded.version, last_seen_ms=excluded.last_seen_ms",
          {user_id, platform, version, when_ms});
  });
}

// Only updates: a user without a presence row, which record_connect creates, stays without one.
void PgStorage::record_seen(const std::string& user_id, std::int64_t when_ms) {
  pg_transaction(pool_, [&](Conn& c) {
    c.run("touch_presence", "UPDATE presence SET last_seen_ms=$1 WHERE user_id=$2",
          {when_ms, user_id});
  });
}

// Ids without a presence row are missing from the map, so callers must look them up rather than
// expect an entry for each.
std::map<std::string, PresenceRecord> PgStorage::find_presence(
    const std::vector<std::string>& user_ids) {
  auto c = pool_.acquire();
  std::map<std::string, PresenceRecord> out;
  for (const auto& id : user_ids) {
    auto r = c->run("find_presence",
                    "SELECT platform, version, last_seen_ms FROM presence WHERE user_id=$1",
                    {id});
    if (r.rows() > 0) out[id] = {r.bytes(0, 0), r.bytes(0, 1), r.int64(0, 2)};
  }
  return out;
}

}  // namespace qn::relay
