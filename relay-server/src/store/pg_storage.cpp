#include "store/pg_storage.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/clock.h"
#include "store/pg_schema.h"

namespace qn::relay {
namespace {

using Conn = PgConnection;

std::optional<UserRecord> find_user_in(Conn& c, const std::string& user_id, bool for_update) {
  auto r = for_update
               ? c.run("find_user_locked",
                       "SELECT x25519_public_key, ed25519_public_key, proven::int::int8 FROM users "
                       "WHERE user_id=$1 FOR UPDATE",
                       {user_id})
               : c.run("find_user",
                       "SELECT x25519_public_key, ed25519_public_key, proven::int::int8 FROM users "
                       "WHERE user_id=$1",
                       {user_id});
  if (r.rows() == 0) return std::nullopt;
  UserRecord u{user_id, r.bytes(0, 0), std::nullopt};
  if (!r.is_null(0, 1)) u.ed25519_public_key = r.bytes(0, 1);
  u.proven = r.int64(0, 2) != 0;
  return u;
}

std::optional<UserRecord> retired_user_in(Conn& c, const std::string& user_id) {
  auto r = c.run("find_retired",
                 "SELECT x25519_public_key, ed25519_public_key FROM retired_users WHERE user_id=$1",
                 {user_id});
  if (r.rows() == 0) return std::nullopt;
  return UserRecord{user_id, r.bytes(0, 0), r.bytes(0, 1)};
}

// The common case in one statement: the recipient's row is locked and its
// counters move only when it exists and holds fewer than the limit; the insert
// then does nothing for an id already held. No row back means one of the rare
// cases, told apart by store_refused.
constexpr const char* kInsertMessage =
    "WITH r AS (UPDATE users SET next_seq = next_seq + 1, held = held + 1 "
    "WHERE user_id = $1 AND held < $5 RETURNING next_seq) "
    "INSERT INTO messages(recipient, seq, message_id, sender_id, stored_ms, body) "
    "SELECT $1, next_seq, $2, $3, $4, $6 FROM r "
    "ON CONFLICT (message_id, recipient) DO NOTHING RETURNING seq";

std::optional<StoreOutcome> try_insert(Conn& c, const HeldMessage& m, const std::string& body,
                                       std::size_t max_held) {
  auto r = c.run("insert_message", kInsertMessage,
                 {m.recipient, m.message_id, m.sender_id, m.stored_ms,
                  static_cast<std::int64_t>(max_held), body});
  if (r.rows() == 0) return std::nullopt;
  const std::int64_t seq = r.int64(0, 0);
  // Numbers of a recipient are handed out one after another under its row's
  // lock: the one before is seq - 1 (unless a duplicate used it up).
  return StoreOutcome{StoreResult::Stored, seq, seq - 1};
}

// Why the insert stored nothing: no such user, the id is held already, or the
// counter reached the limit. The counter may count messages acknowledged since;
// at the limit it is set to the true count (expired messages dropped first, as
// a full queue is the moment to drop them) and the store tried once more.
StoreOutcome store_refused(Conn& c, const HeldMessage& m, const std::string& body,
                           std::size_t max_held, std::int64_t not_before_ms) {
  auto u = c.run("store_refused",
                 "SELECT held, EXISTS(SELECT 1 FROM messages WHERE recipient=$1 AND "
                 "message_id=$2)::int::int8 FROM users WHERE user_id=$1",
                 {m.recipient, m.message_id});
  if (u.rows() == 0) {
    return {retired_user_in(c, m.recipient) ? StoreResult::Retired : StoreResult::UnknownRecipient};
  }
  if (u.int64(0, 1) != 0) return {StoreResult::Duplicate};
  c.run("purge_recipient", "DELETE FROM messages WHERE recipient=$1 AND stored_ms<$2",
        {m.recipient, not_before_ms});
  auto n = c.run("recount_held",
                 "UPDATE users SET held = (SELECT count(*) FROM messages WHERE recipient=$1) "
                 "WHERE user_id=$1 RETURNING held",
                 {m.recipient});
  if (n.rows() == 0) return {StoreResult::UnknownRecipient};
  if (static_cast<std::size_t>(n.int64(0, 0)) >= max_held) return {StoreResult::OverLimit};
  if (auto stored = try_insert(c, m, body, max_held)) return *stored;
  return {StoreResult::Duplicate};  // another node stored the same id meanwhile
}

StoreOutcome store_in(Conn& c, const HeldMessage& m, const std::string& body,
                      std::size_t max_held, std::int64_t not_before_ms) {
  if (auto stored = try_insert(c, m, body, max_held)) return *stored;
  return store_refused(c, m, body, max_held, not_before_ms);
}

// One store of a batch: a posting or a notice, with where its outcome goes.
struct StoreStep {
  const HeldMessage* message;
  const std::string* body;
  std::size_t max_held;
  std::int64_t not_before_ms;
  StoreOutcome* outcome;
};

// The stores of a batch, sorted by recipient, in one statement whatever their
// count (a round trip and a plan per commit, not per message): the
// recipients' rows are locked in that order (so two batches never wait for
// each other in a circle), every recipient with room for all of its messages
// gets them inserted, numbered after its counter, and its counters moved. A
// recipient that is unknown, retired or would go over its limit is left alone
// and takes the one-by-one path, which tells those cases apart.
constexpr const char* kInsertBatchCtes =
    "WITH i AS (SELECT * FROM unnest($1::bytea[], $2::bytea[], $3::bytea[], $4::int8[], "
    "  $5::bytea[], $6::int8[], $7::int8[]) AS t(recipient, message_id, sender_id, stored_ms, "
    "  body, k, lim)), "
    "w AS (SELECT recipient, count(*) AS n, min(lim) AS lim FROM i GROUP BY recipient), "
    "l AS (SELECT user_id, next_seq, held FROM users WHERE user_id IN (SELECT recipient FROM w) "
    "  ORDER BY user_id FOR UPDATE), "
    "r AS (SELECT l.user_id, l.next_seq, w.n FROM l JOIN w ON w.recipient = l.user_id "
    "  WHERE l.held < w.lim), "
    "ins AS (INSERT INTO messages(recipient, seq, message_id, sender_id, stored_ms, body) "
    "  SELECT i.recipient, r.next_seq + i.k, i.message_id, i.sender_id, i.stored_ms, i.body "
    "  FROM i JOIN r ON r.user_id = i.recipient "
    "  ON CONFLICT (message_id, recipient) DO NOTHING RETURNING recipient, seq), "
    "upd AS (UPDATE users u SET next_seq = r.next_seq + r.n, "
    "  held = u.held + (SELECT count(*) FROM ins WHERE ins.recipient = r.user_id) "
    "  FROM r WHERE u.user_id = r.user_id) ";
constexpr const char* kInsertBatchRows =
    "SELECT 0::int8, user_id, next_seq FROM r UNION ALL SELECT 1::int8, recipient, seq FROM ins";
const std::string kInsertBatch = std::string(kInsertBatchCtes) + kInsertBatchRows;

// The statements of a batch sent together (PgConnection::Pipeline) cannot wait
// to see whether a recipient had room before the commit: these forms fail
// instead, with a division by zero (nothing else in them divides), and the
// whole transaction is rolled back and run again the one-by-one way, which
// tells an unknown, retired or full recipient apart. Duplicates need no second
// look: the rows they did not insert say it.
constexpr const char* kNoRoom = "22012";
const std::string kInsertBatchOrFail =
    kInsertBatch +
    " UNION ALL SELECT 2::int8, NULL::bytea, "
    "1 / ((SELECT count(*) FROM r) = (SELECT count(*) FROM w))::int::int8";
constexpr const char* kInsertMessageOrFail =
    "WITH r AS (UPDATE users SET next_seq = next_seq + 1, held = held + 1 "
    "WHERE user_id = $1 AND held < $5 RETURNING next_seq), "
    "ins AS (INSERT INTO messages(recipient, seq, message_id, sender_id, stored_ms, body) "
    "SELECT $1, next_seq, $2, $3, $4, $6 FROM r "
    "ON CONFLICT (message_id, recipient) DO NOTHING RETURNING seq) "
    "SELECT (SELECT seq FROM ins), 1 / (SELECT count(*) FROM r)";

// The parameters of the batch statement, one array per column. The k-th
// message of a recipient's run (from 1) is numbered k after its counter and
// needs the counter below its limit minus k - 1.
struct BatchColumns {
  std::vector<std::string> to, ids, senders, bodies;
  std::vector<std::int64_t> stored_ms, ks, limits;

  explicit BatchColumns(const std::vector<StoreStep>& steps) {
    std::int64_t k = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const StoreStep& s = steps[i];
      k = i > 0 && steps[i - 1].message->recipient == s.message->recipient ? k + 1 : 1;
      to.push_back(s.message->recipient);
      ids.push_back(s.message->message_id);
      senders.push_back(s.message->sender_id);
      stored_ms.push_back(s.message->stored_ms);
      bodies.push_back(*s.body);
      ks.push_back(k);
      limits.push_back(static_cast<std::int64_t>(s.max_held) - (k - 1));
    }
  }
  std::array<PgParam, 7> params() const {
    return {PgByteaArray{&to}, PgByteaArray{&ids}, PgByteaArray{&senders},
            PgInt64Array{&stored_ms}, PgByteaArray{&bodies}, PgInt64Array{&ks},
            PgInt64Array{&limits}};
  }
};

// The outcomes of a batch statement's rows. A recipient without room takes
// the one-by-one path on `c`; with none given, there must be none.
void apply_batch(Conn* c, const std::vector<StoreStep>& steps, const BatchColumns& cols,
                 const PgResult& rows);

void store_batch(Conn& c, const std::vector<StoreStep>& steps) {
  if (steps.empty()) return;
  if (steps.size() == 1) {
    // Alone, the one-row statement does the same for less.
    const StoreStep& s = steps.front();
    *s.outcome = store_in(c, *s.message, *s.body, s.max_held, s.not_before_ms);
    return;
  }
  const BatchColumns cols(steps);
  const auto params = cols.params();
  auto rows = c.run("insert_batch", kInsertBatch.c_str(), params);
  apply_batch(&c, steps, cols, rows);
}

void apply_batch(Conn* c, const std::vector<StoreStep>& steps, const BatchColumns& cols,
                 const PgResult& rows) {
  const auto& ks = cols.ks;
  std::map<std::string, std::int64_t, std::less<>> base;  // recipients with room
  std::set<std::pair<std::string, std::int64_t>> stored;
  for (int i = 0; i < rows.rows(); ++i) {
    const std::int64_t kind = rows.int64(i, 0);
    if (kind == 0) {
      base.emplace(rows.bytes(i, 1), rows.int64(i, 2));
    } else if (kind == 1) {
      stored.emplace(rows.bytes(i, 1), rows.int64(i, 2));
    }  // 2: the check of the form that fails without room
  }
  // Numbers a duplicate took stay unused; `previous` names the last one
  // really held before each message, as a connection's cursor would.
  std::int64_t last_held = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const StoreStep& s = steps[i];
    auto room = base.find(s.message->recipient);
    if (room == base.end()) {
      if (!c) throw StorageError("a recipient without room passed the check");
      *s.outcome = store_in(*c, *s.message, *s.body, s.max_held, s.not_before_ms);
      continue;
    }
    if (ks[i] == 1) last_held = room->second;
    const std::int64_t seq = room->second + ks[i];
    if (stored.count({s.message->recipient, seq}) == 0) {
      *s.outcome = {StoreResult::Duplicate};
      continue;
    }
    *s.outcome = {StoreResult::Stored, seq, last_held};
    last_held = seq;
  }
}

// Every acknowledgement of a batch in one statement. Two acknowledgements of
// the same message: the first in the batch gets what was removed.
constexpr const char* kRemoveAcked =
    "DELETE FROM messages m USING unnest($1::bytea[], $2::bytea[]) AS a(id, sender) "
    "WHERE m.message_id = a.id AND m.sender_id = a.sender "
    "RETURNING m.message_id, m.sender_id, m.seq, m.recipient, m.stored_ms";

struct AckColumns {
  std::vector<std::string> ids, senders;
  explicit AckColumns(const std::vector<QueuedChange*>& acks) {
    ids.reserve(acks.size());
    senders.reserve(acks.size());
    for (const QueuedChange* ch : acks) {
      ids.push_back(ch->message.message_id);
      senders.push_back(ch->message.sender_id);
    }
  }
};

void apply_removed(const std::vector<QueuedChange*>& acks, const PgResult& r);

void remove_batch(Conn& c, const std::vector<QueuedChange*>& acks) {
  if (acks.empty()) return;
  const AckColumns cols(acks);
  auto r = c.run("remove_acked_batch", kRemoveAcked,
                 {PgByteaArray{&cols.ids}, PgByteaArray{&cols.senders}});
  apply_removed(acks, r);
}

void apply_removed(const std::vector<QueuedChange*>& acks, const PgResult& r) {
  for (QueuedChange* ch : acks) ch->removed.clear();
  for (int i = 0; i < r.rows(); ++i) {
    HeldMessage gone{r.int64(i, 2), r.bytes(i, 3), r.bytes(i, 0), r.bytes(i, 1), r.int64(i, 4), {}};
    for (QueuedChange* ch : acks) {
      if (ch->message.message_id == gone.message_id && ch->message.sender_id == gone.sender_id) {
        ch->removed.push_back(std::move(gone));
        break;
      }
    }
  }
}

// A batch without notices, sent together: the removals and the stores in one
// round trip and one transaction, without BEGIN and COMMIT of their own.
// False, with nothing kept, when a recipient had no room (or was unknown): the
// caller then runs the batch the one-by-one way.
bool commit_together(Conn& c, const std::vector<QueuedChange*>& acks,
                     const std::vector<StoreStep>& stores) {
  Conn::Pipeline p(c);
  std::optional<AckColumns> ack_cols;
  if (!acks.empty()) {
    ack_cols.emplace(acks);
    p.add("remove_acked_batch", kRemoveAcked,
          {PgByteaArray{&ack_cols->ids}, PgByteaArray{&ack_cols->senders}});
  }
  std::optional<BatchColumns> store_cols;
  if (stores.size() == 1) {
    const StoreStep& s = stores.front();
    p.add("insert_message_or_fail", kInsertMessageOrFail,
          {s.message->recipient, s.message->message_id, s.message->sender_id,
           s.message->stored_ms, static_cast<std::int64_t>(s.max_held), *s.body});
  } else if (!stores.empty()) {
    store_cols.emplace(stores);
    const auto params = store_cols->params();
    p.add("insert_batch_or_fail", kInsertBatchOrFail.c_str(), params);
  }
  std::vector<PgResult> results;
  try {
    results = p.run();
  } catch (const PgError& e) {
    if (e.state() == kNoRoom) return false;
    throw;
  }
  std::size_t next = 0;
  if (!acks.empty()) apply_removed(acks, results.at(next++));
  if (stores.size() == 1) {
    const PgResult& r = results.at(next);
    const StoreStep& s = stores.front();
    if (r.rows() != 1) throw StorageError("unexpected answer to a store");
    if (r.is_null(0, 0)) {
      *s.outcome = {StoreResult::Duplicate};
    } else {
      const std::int64_t seq = r.int64(0, 0);
      *s.outcome = {StoreResult::Stored, seq, seq - 1};
    }
  } else if (!stores.empty()) {
    apply_batch(nullptr, stores, *store_cols, results.at(next));
  }
  return true;
}

}  // namespace

PgStorage::PgStorage(const std::string& url, std::size_t pool_size)
    : pool_(url, pool_size, std::chrono::seconds(10)) {
  auto c = pool_.acquire();
  migrate_schema(*c);
}

PutResult PgStorage::register_user(const std::string& user_id, const std::string& x25519) {
  return pg_transaction(pool_, [&](Conn& c) {
    if (retired_user_in(c, user_id)) return PutResult::Retired;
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
                                       const std::string& ed25519, bool proven) {
  return pg_transaction(pool_, [&](Conn& c) {
    if (retired_user_in(c, user_id)) return PutResult::Retired;
    auto existing = find_user_in(c, user_id, true);
    const std::int64_t proof = proven ? 1 : 0;
    if (!existing) {
      // Another node inserting the same id now makes this a conflict, and the
      // transaction runs again and finds that row.
      c.run("insert_user_full",
            "INSERT INTO users(user_id, x25519_public_key, ed25519_public_key, proven) "
            "VALUES($1, $2, $3, $4::int8 = 1)",
            {user_id, x25519, ed25519, proof});
      return PutResult::Created;
    }
    const bool same = existing->x25519_public_key == x25519 &&
                      (!existing->ed25519_public_key || *existing->ed25519_public_key == ed25519);
    if (same) {
      if (proven && !existing->proven) {
        c.run("set_proven", "UPDATE users SET proven=true WHERE user_id=$1", {user_id});
      }
      if (existing->ed25519_public_key) return PutResult::Unchanged;
      c.run("set_ed25519", "UPDATE users SET ed25519_public_key=$1 WHERE user_id=$2",
            {ed25519, user_id});
      return PutResult::Created;
    }
    if (!proven || existing->proven) return PutResult::Conflict;
    c.run("replace_keys",
          "UPDATE users SET x25519_public_key=$1, ed25519_public_key=$2, proven=true "
          "WHERE user_id=$3",
          {x25519, ed25519, user_id});
    c.run("retire_signed", "DELETE FROM signed_prekeys WHERE user_id=$1", {user_id});
    c.run("clear_otks", "DELETE FROM one_time_prekeys WHERE user_id=$1", {user_id});
    return PutResult::Replaced;
  });
}

std::string PgStorage::relay_secret(const std::string& name,
                                    const std::function<std::string()>& make) {
  return pg_transaction(pool_, [&](Conn& c) {
    // Two nodes making one at once: one insert stands, both read it.
    c.run("insert_secret",
          "INSERT INTO relay_secrets(name, value) VALUES($1, $2) ON CONFLICT DO NOTHING",
          {name, make()});
    return c.run("find_secret", "SELECT value FROM relay_secrets WHERE name=$1", {name})
        .bytes(0, 0);
  });
}

std::optional<UserRecord> PgStorage::find_user(const std::string& user_id) {
  auto c = pool_.acquire();
  return find_user_in(*c, user_id, false);
}

std::optional<UserRecord> PgStorage::retired_user(const std::string& user_id) {
  auto c = pool_.acquire();
  return retired_user_in(*c, user_id);
}

RetireOutcome PgStorage::retire_user(const std::string& user_id, const std::string& ed25519,
                                     const RetireNoticeMaker& notice_for, std::size_t max_held,
                                     std::int64_t not_before_ms) {
  return pg_transaction(pool_, [&](Conn& c) {
    RetireOutcome out;
    // The user's row stays locked to the commit: a store for the id waits,
    // then finds it gone and the id retired.
    auto user = find_user_in(c, user_id, true);
    if (!user) {
      if (retired_user_in(c, user_id)) out.result = RetireOutcome::Result::AlreadyRetired;
      return out;
    }
    if (user->ed25519_public_key != ed25519) return out;
    out.result = RetireOutcome::Result::Retired;
    c.run("insert_retired",
          "INSERT INTO retired_users(user_id, x25519_public_key, ed25519_public_key, retired_ms) "
          "VALUES($1, $2, $3, $4) ON CONFLICT DO NOTHING",
          {user_id, user->x25519_public_key, ed25519, now_ms()});
    c.run("retire_signed", "DELETE FROM signed_prekeys WHERE user_id=$1", {user_id});
    c.run("clear_otks", "DELETE FROM one_time_prekeys WHERE user_id=$1", {user_id});
    auto held = c.run("retire_held",
                      "DELETE FROM messages WHERE recipient=$1 "
                      "RETURNING seq, message_id, sender_id, stored_ms",
                      {user_id});
    for (int i = 0; i < held.rows(); ++i) {
      out.removed.push_back(
          {held.int64(i, 0), user_id, held.bytes(i, 1), held.bytes(i, 2), held.int64(i, 3), {}});
    }
    std::sort(out.removed.begin(), out.removed.end(),
              [](const HeldMessage& a, const HeldMessage& b) { return a.seq < b.seq; });
    c.run("retire_user", "DELETE FROM users WHERE user_id=$1", {user_id});
    if (!notice_for) return out;
    for (const HeldMessage& removed : out.removed) {
      if (auto notice = notice_for(removed)) out.notices.push_back(std::move(*notice));
    }
    // Taken in the order by recipient every batch of stores uses.
    std::stable_sort(out.notices.begin(), out.notices.end(),
                     [](const HeldNotice& a, const HeldNotice& b) {
                       return a.message.recipient < b.message.recipient;
                     });
    for (HeldNotice& n : out.notices) {
      n.stored = store_in(c, n.message, *n.body, max_held, not_before_ms);
    }
    return out;
  });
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
    if (s.rows() == 0) return std::nullopt;
    PreKeyBundle b{user_id, s.bytes(0, 0), s.bytes(0, 1), s.bytes(0, 2), {}};
    // Two nodes handing out keys at once each skip the row the other holds:
    // every one-time key goes to one caller only.
    auto o = c.run("take_otk",
                   "DELETE FROM one_time_prekeys WHERE seq = (SELECT seq FROM one_time_prekeys "
                   "WHERE user_id=$1 ORDER BY seq LIMIT 1 FOR UPDATE SKIP LOCKED) "
                   "RETURNING public_key",
                   {user_id});
    if (o.rows() > 0) b.one_time_pre_keys.push_back(o.bytes(0, 0));
    return b;
  });
}

void PgStorage::commit_changes(const std::vector<QueuedChange*>& changes) {
  // Stores lock their recipients' rows until the commit. Taken in one order by
  // every node (by recipient), two batches never wait for each other in a
  // circle. A recipient's own stores keep their queue order (a stable sort), so
  // its numbers follow the order the completions run in. Acknowledgements lock
  // only the rows they delete and cannot meet a store of the same batch: a
  // message is acknowledged after it was pushed, which is after its commit.
  std::vector<QueuedChange*> order;
  order.reserve(changes.size());
  for (QueuedChange* ch : changes) {
    if (ch->kind == QueuedChange::Kind::Acknowledge) order.push_back(ch);
  }
  const auto first_store = static_cast<std::ptrdiff_t>(order.size());
  for (QueuedChange* ch : changes) {
    if (ch->kind == QueuedChange::Kind::Store) order.push_back(ch);
  }
  std::stable_sort(order.begin() + first_store, order.end(),
                   [](const QueuedChange* a, const QueuedChange* b) {
                     return a->message.recipient < b->message.recipient;
                   });
  std::vector<QueuedChange*> acks(order.begin(), order.begin() + first_store);
  const bool no_notices =
      std::none_of(acks.begin(), acks.end(), [](const QueuedChange* a) { return a->notice_for; });
  const bool removals_only = order.size() == acks.size() && no_notices;
  if (removals_only) {
    // One statement is a transaction of its own: no BEGIN and COMMIT to wait for.
    for (int attempt = 1;; ++attempt) {
      auto c = pool_.acquire();
      try {
        remove_batch(*c, acks);
        return;
      } catch (const PgConflict&) {
        if (attempt >= 3) throw;
      }
    }
  }
  if (no_notices) {
    // The common batch: everything in one round trip. A collision with another
    // node's commit goes on below, where the transaction is run again.
    static const std::string kNoBody;
    std::vector<StoreStep> stores;
    stores.reserve(order.size() - acks.size());
    for (auto it = order.begin() + first_store; it != order.end(); ++it) {
      QueuedChange* ch = *it;
      stores.push_back({&ch->message, ch->body ? ch->body.get() : &kNoBody, ch->max_held,
                        ch->not_before_ms, &ch->stored});
    }
    try {
      auto c = pool_.acquire();
      if (commit_together(*c, acks, stores)) return;
    } catch (const PgConflict&) {
    }
  }
  pg_transaction(pool_, [&](Conn& c) {
    remove_batch(c, acks);
    // The notices acknowledgements ask for (see unreadable_notice.h) are
    // stores too, for the original senders: they take their rows in the same
    // order by recipient as the others, so no two batches wait in a circle.
    struct Step {
      const std::string* recipient;
      QueuedChange* change;
      HeldNotice* notice;  // or the change's own store
    };
    for (QueuedChange* ack : acks) {
      if (!ack->notice_for) continue;
      for (const HeldMessage& removed : ack->removed) {
        ack->notices.push_back(ack->notice_for(removed));
      }
    }
    std::vector<Step> steps;
    for (QueuedChange* ack : acks) {
      for (HeldNotice& n : ack->notices) steps.push_back({&n.message.recipient, ack, &n});
    }
    for (auto it = order.begin() + first_store; it != order.end(); ++it) {
      steps.push_back({&(*it)->message.recipient, *it, nullptr});
    }
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
      return *a.recipient < *b.recipient;
    });
    static const std::string kNoBody;
    std::vector<StoreStep> stores;
    stores.reserve(steps.size());
    for (const Step& step : steps) {
      QueuedChange* ch = step.change;
      if (step.notice) {
        stores.push_back({&step.notice->message, step.notice->body.get(), ch->max_held,
                          ch->not_before_ms, &step.notice->stored});
      } else {
        stores.push_back({&ch->message, ch->body ? ch->body.get() : &kNoBody, ch->max_held,
                          ch->not_before_ms, &ch->stored});
      }
    }
    store_batch(c, stores);
  });
}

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

bool PgStorage::scan_held_sizes(const std::function<void(const HeldSize&)>& each) {
  auto c = pool_.acquire();
  auto r = c->run("held_sizes",
                  "SELECT seq, recipient, message_id, sender_id, stored_ms, "
                  "octet_length(body)::bigint FROM messages ORDER BY seq",
                  {});
  for (int i = 0; i < r.rows(); ++i) {
    each({r.int64(i, 0), r.bytes(i, 1), r.bytes(i, 2), r.bytes(i, 3), r.int64(i, 4),
          static_cast<std::uint64_t>(r.int64(i, 5))});
  }
  return true;
}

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

void PgStorage::record_seen(const std::string& user_id, std::int64_t when_ms) {
  pg_transaction(pool_, [&](Conn& c) {
    c.run("touch_presence", "UPDATE presence SET last_seen_ms=$1 WHERE user_id=$2",
          {when_ms, user_id});
  });
}

std::map<std::string, PresenceRecord> PgStorage::find_presence(
    const std::vector<std::string>& user_ids) {
  std::map<std::string, PresenceRecord> out;
  if (user_ids.empty()) return out;
  auto c = pool_.acquire();
  auto r = c->run("find_presence",
                  "SELECT user_id, platform, version, last_seen_ms FROM presence "
                  "WHERE user_id = ANY($1::bytea[])",
                  {PgByteaArray{&user_ids}});
  for (int i = 0; i < r.rows(); ++i) {
    out[r.bytes(i, 0)] = {r.bytes(i, 1), r.bytes(i, 2), r.int64(i, 3)};
  }
  return out;
}

}  // namespace qn::relay
